// The terminals' command line: the mode letter and the file name that each argument list
// gives, and the usage text both programs print.

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dos_text.h"
#include "terminal/prs_coml.h"
#include "terminal/usage_text.h"

namespace {

using test_support::cp866;

const std::string earlier_name = "earlier.txt";  // what fName held before the call
// These characters and the terminating zero fill FNAME_SIZE bytes exactly; one character more
// leaves the zero no room.
const std::string longest_name(FNAME_SIZE - 1, 'n');
const std::string too_long_name(FNAME_SIZE, 'n');

// Mode 0 stands for a refused command line. The optional keeps an untouched fName apart from one
// overwritten with an empty name, since a refused call may do either.
struct Case {
    const char *name;
    std::vector<std::string> args;  // after the program name
    char mode;
    std::optional<std::string> fName;  // none: left as it was
};

// The expected result depends on position: behind a name the second character decides, so xd gives
// A just as -d does, while behind -d another -d is taken as the file name.
const Case cases[] = {
    {"-d alone shows", {"-d"}, 'D', std::nullopt},
    {"-D alone shows", {"-D"}, 'D', std::nullopt},
    {"only two characters of -display count", {"-display"}, 'D', std::nullopt},
    {"a lone dash is no option", {"-"}, 0, std::nullopt},
    {"-x alone is refused", {"-x"}, 0, std::nullopt},
    {"a name alone goes to the file", {"out.txt"}, 'F', "out.txt"},
    {"a name with a blank in it", {"my out.txt"}, 'F', "my out.txt"},
    {"-D then a name does both", {"-D", "out.txt"}, 'A', "out.txt"},
    {"a name then -d does both", {"out.txt", "-d"}, 'A', "out.txt"},
    {"after a name /d counts as -d", {"out.txt", "/d"}, 'A', "out.txt"},
    {"after a name xd counts as -d", {"out.txt", "xd"}, 'A', "out.txt"},
    {"a name then -x is refused with the name copied", {"out.txt", "-x"}, 0, "out.txt"},
    {"-x then a name is refused before the copy", {"-x", "out.txt"}, 0, std::nullopt},
    {"after -d a name may begin with a dash", {"-d", "-d"}, 'A', "-d"},
    {"no argument", {}, 0, std::nullopt},
    {"three arguments", {"-d", "out.txt", "more"}, 0, std::nullopt},
    {"an empty name alone", {""}, 0, ""},
    {"an empty name after -d", {"-d", ""}, 0, ""},
    {"an empty name before -d", {"", "-d"}, 0, ""},
    {"the longest name that fits, alone", {longest_name}, 'F', longest_name},
    {"the longest name that fits, after -d", {"-d", longest_name}, 'A', longest_name},
    {"the longest name that fits, before -d", {longest_name, "-d"}, 'A', longest_name},
    {"a name one too long, alone", {too_long_name}, 0, std::nullopt},
    {"a name one too long, after -d", {"-d", too_long_name}, 0, std::nullopt},
    {"a name one too long, before -d", {too_long_name, "-d"}, 0, std::nullopt},
};

TEST(TerminalCommandLine, GivesTheModeLetterAndTheFileName)
{
    constexpr size_t guard_size = 16;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "vantel");
        // Pointers are taken after the program name is inserted, because the insert can move the
        // strings. The count passed below includes that name but not the closing null, so -d alone
        // gives 2.
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        // fName's buffer with guard bytes behind it: nothing may be written past it.
        std::vector<char> storage(FNAME_SIZE + guard_size, '#');
        char *fName = storage.data();
        // A known name goes in first, so a call that leaves fName alone can be told from one that
        // writes to it.
        std::strcpy(fName, earlier_name.c_str());

        const char mode = ParseCommandLine(static_cast<int16_t>(args.size()), argv.data(), fName);

        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(std::string(fName), c.fName.value_or(earlier_name));
        // A full copy of too_long_name would put its terminating zero at index FNAME_SIZE, the
        // first guard byte, and this comparison would fail.
        EXPECT_EQ(std::string(storage.end() - guard_size, storage.end()),
                  std::string(guard_size, '#'));
    }
}

TEST(TerminalUsage, PrintsTheTextWithVantelInTheCallLine)
{
    const std::string expected = cp866(terminal_test::usage_utf8);
    testing::internal::CaptureStdout();
    Usage();
    // The text may still sit in stdio's buffer, so it is flushed before the captured output is
    // compared byte for byte with the converted text.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

}  // namespace
