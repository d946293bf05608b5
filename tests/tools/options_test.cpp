/*
 * Checks the command line parser by handing it argument lists as main would get them. Good lines
 * are compared option by option, including what an option left out turns into; bad ones are run
 * from a table that fixes the exact error text.
 */
#include "tools/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace unitsim {
namespace {

// The program name goes in first, because argv[0] is not an option. The pointers are taken after
// that insert, which may move the strings, and they point into words, so words must outlive the
// call. The closing null is not part of the count passed on.
ParsedCommandLine parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "unitsim");
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return parse_command_line(static_cast<int>(words.size()), argv.data());
}

TEST(CommandLine, TakesLoadOptions)
{
    const auto parsed = parse({"load", "--quiet", "200", "--save", "image.bin", "--wait", "50"});
    ASSERT_EQ(parsed.outcome, ParseOutcome::run) << parsed.error;
    EXPECT_EQ(parsed.options.mode, Mode::load);
    // No line option was given, so this is the default choice.
    EXPECT_EQ(parsed.options.line, LineChoice::pty);
    EXPECT_EQ(parsed.options.quiet, Milliseconds(200));
    EXPECT_EQ(parsed.options.wait, Milliseconds(50));
    EXPECT_EQ(parsed.options.save_path, "image.bin");
}

TEST(CommandLine, TakesDeviceOptionsInAnyOrder)
{
    // The mode word stands between options here, so it must be recognised wherever it comes. Zero
    // is a good value for --after, while the table further down has --quiet refuse it.
    const auto parsed = parse({"--line", "/dev/null", "--pattern", "300", "device", "--baud",
                               "1200", "--after", "0", "--save-received", "keys.bin"});
    ASSERT_EQ(parsed.outcome, ParseOutcome::run) << parsed.error;
    EXPECT_EQ(parsed.options.mode, Mode::device);
    EXPECT_EQ(parsed.options.line, LineChoice::serial);
    EXPECT_EQ(parsed.options.serial_path, "/dev/null");
    EXPECT_EQ(parsed.options.pattern_count, 300u);
    EXPECT_EQ(parsed.options.baud, 1200);
    EXPECT_EQ(parsed.options.after, Milliseconds(0));
    EXPECT_EQ(parsed.options.save_received_path, "keys.bin");
    EXPECT_EQ(parsed.options.quiet, std::nullopt) << "no silence ends the run unless asked";
}

TEST(CommandLine, AsksForHelp) { EXPECT_EQ(parse({"--help"}).outcome, ParseOutcome::help); }

TEST(CommandLine, RefusesBadCommandLines)
{
    struct Case {
        std::vector<std::string> words;
        const char *error;
    };
    // The values cover several ways to be wrong: zero where a positive number is needed, a number
    // with trailing text, a negative one, and a port above 65535. The last four rows hold options
    // that are good alone but clash with one another or with the mode.
    const Case cases[] = {
        {{}, "say load or device"},
        {{"unload"}, "unknown mode 'unload': say load or device"},
        {{"load", "device"}, "unexpected word 'device'"},
        {{"load", "--colour"}, "unknown option --colour"},
        {{"load", "--quiet"}, "--quiet needs a value"},
        {{"load", "--quiet", "0"}, "bad value for --quiet: '0'"},
        {{"load", "--quiet", "2s"}, "bad value for --quiet: '2s'"},
        {{"device", "--baud", "-5"}, "bad value for --baud: '-5'"},
        {{"device", "--pattern", "0"}, "bad value for --pattern: '0'"},
        {{"load", "--tcp-listen", "70000"}, "bad value for --tcp-listen: '70000'"},
        {{"load", "--pty", "--line", "/dev/null"}, "give one of --pty, --line and --tcp-listen"},
        {{"load", "--pattern", "10"}, "--pattern belongs to device mode"},
        {{"device", "--save", "x"}, "--save belongs to load mode"},
        {{"device", "--send", "x", "--pattern", "3"}, "give --send or --pattern, not both"},
    };
    for (const Case &c : cases) {
        const auto parsed = parse(c.words);
        EXPECT_EQ(parsed.outcome, ParseOutcome::error) << ::testing::PrintToString(c.words);
        EXPECT_EQ(parsed.error, c.error) << ::testing::PrintToString(c.words);
    }
}

}  // namespace
}  // namespace unitsim
