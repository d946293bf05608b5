// merlak on the simulated machine: the received bytes as characters in groups of three,
// nineteen groups to a line, at 1200 baud. What it shares with vantel is in
// shared_behaviour_test.cpp.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "terminal/terminal_run.h"

namespace terminal_test {

namespace {

// Each byte as itself (a line feed as CR LF), a space after every third: the first 56 bytes
// of a line.
std::string grouped(std::string_view bytes)
{
    std::string screen;
    for (size_t i = 0; i < bytes.size(); ++i) {
        screen += bytes[i] == '\n' ? std::string("\r\n") : std::string(1, bytes[i]);
        if (i % 3 == 2)
            screen += ' ';
    }
    return screen;
}

// Printable bytes, all different, none a line feed.
std::string printable(size_t count, char first = '!')
{
    std::string bytes;
    for (size_t i = 0; i < count; ++i)
        bytes += static_cast<char>(first + i);
    return bytes;
}

}  // namespace

const TerminalSettings this_terminal{"merlak", 1200, grouped};

namespace {

using MerlakRun = TerminalRun;

TEST_F(MerlakRun, SixtyBytesFillALineOfNineteenGroupsAndStartTheNext)
{
    const std::string data = printable(60);
    const ProgramRun run = this->run({"-d"}, [&data](SimMachine &sim, ScriptedLine &line) {
        line.arrive(after_open, data);
        sim.keyboard().press(milliseconds(1000), key_esc);
    });
    expect_exit(run, 0);
    std::string first_line = grouped(data.substr(0, 54)) + data.substr(54, 3);
    EXPECT_EQ(first_line.size(), 75u);
    EXPECT_EQ(run.console, address_line("2F8") + first_line + "\r\n" + data.substr(57, 3) + " ");
}

TEST_F(MerlakRun, ReceivedLineFeedBreaksTheLineAndStillCountsInItsGroup)
{
    struct Case {
        const char *name;
        std::string data;
        std::string screen;
    };
    const std::string line_start = printable(56);
    const Case cases[] = {
        {"in mid-group", "ab\ncdef", "ab\r\n cde f"},
        {"as the last byte of a line", line_start + "\nxyz",
         grouped(line_start.substr(0, 54)) + line_start.substr(54) + "\r\n\r\nxyz "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run =
            this->run({"-d", capture_path()}, [&c](SimMachine &sim, ScriptedLine &line) {
                line.arrive(after_open, c.data);
                sim.keyboard().press(milliseconds(1000), key_esc);
            });
        expect_exit(run, 0);
        EXPECT_EQ(run.console, address_line("2F8") + c.screen);
        EXPECT_EQ(captured(), c.data) << "the file holds the line feed itself";
    }
}

// Before Enter one group and two characters; after it the third character completes that
// group, which is the first of the nineteen on the new line.
TEST_F(MerlakRun, EnterStartsANewLineOfNineteenGroupsWhileAPartGroupGoesOn)
{
    const std::string before = "abcde";
    std::string after = "f";
    after += printable(54);
    after += "XY";
    const ProgramRun run = this->run({"-d"}, [&](SimMachine &sim, ScriptedLine &line) {
        line.arrive(after_open, before);
        sim.keyboard().press(milliseconds(200), key_enter);
        line.arrive(milliseconds(300), after);
        sim.keyboard().press(milliseconds(1500), key_esc);
    });
    expect_exit(run, 0);
    EXPECT_EQ(run.console, address_line("2F8") + "abc de" + "\r\n" + "f " +
                               grouped(after.substr(1, 51)) + after.substr(52, 3) + "\r\n" + "XY");
    EXPECT_EQ(run.sent_bytes(com2), std::string(1, '\0')) << "Enter is not sent";
}

}  // namespace
}  // namespace terminal_test
