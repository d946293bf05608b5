// vantel on the simulated machine: the received bytes as two-digit hexadecimal numbers,
// sixteen to a line, at 4800 baud. What it shares with merlak is in shared_behaviour_test.cpp.

#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "terminal/terminal_run.h"

namespace terminal_test {

namespace {

// Each byte as two lower-case hexadecimal digits and a space: the first 15 values of a line.
std::string hex_values(std::string_view bytes)
{
    std::string screen;
    // Going through unsigned char matters: a signed char 0xFF would widen to a negative int and
    // print as ffffffff.
    for (unsigned char byte : bytes) {
        // Two digits, the space and the closing null fill the four bytes exactly.
        char value[4];
        std::snprintf(value, sizeof value, "%02x ", byte);
        screen += value;
    }
    return screen;
}

// Consecutive byte values starting at `first`; the cast keeps the low eight bits, so a run passing
// 0xFF goes on at 0x00.
std::string bytes_from(unsigned first, size_t count)
{
    std::string bytes;
    for (size_t i = 0; i < count; ++i)
        bytes += static_cast<char>(first + i);
    return bytes;
}

}  // namespace

// Stands outside the unnamed namespace because terminal_run.cpp links to it; the extern
// declaration in the header gives this const external linkage.
const TerminalSettings this_terminal{"vantel", 4800, hex_values};

namespace {

using VantelRun = TerminalRun;

TEST_F(VantelRun, BytesShowAsHexadecimalValuesSixteenToALine)
{
    struct Case {
        const char *name;
        std::string data;
        std::string screen;
    };
    // The first string needs its explicit length 3, as it begins with a zero byte. The
    // sixteen-value case shows that the line break follows the sixteenth value at once, without
    // waiting for a seventeenth.
    const Case cases[] = {
        {"zero, line feed and all ones", std::string("\x00\x0a\xff", 3), "00 0a ff "},
        {"sixteen values fill a line", bytes_from(0x00, 16),
         "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \r\n"},
        {"thirty-three values", bytes_from(0xE0, 32) + "A",
         "e0 e1 e2 e3 e4 e5 e6 e7 e8 e9 ea eb ec ed ee ef \r\n"
         "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \r\n"
         "41 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = this->run({"-d"}, [&c](SimMachine &sim, ScriptedLine &line) {
            line.arrive(after_open, c.data);
            // The longest case, 33 bytes, takes about 69 ms from 20 ms on, so all of it is in
            // before Esc at 300 ms.
            sim.keyboard().press(milliseconds(300), key_esc);
        });
        expect_exit(run, 0);
        EXPECT_EQ(run.console, address_line("2F8") + c.screen);
    }
}

TEST_F(VantelRun, EnterStartsANewLineAndRestartsTheCountOfSixteen)
{
    const ProgramRun run = this->run({"-d"}, [](SimMachine &sim, ScriptedLine &line) {
        line.arrive(after_open, bytes_from(0x01, 5));
        sim.keyboard().press(milliseconds(100), key_enter);
        // Seventeen bytes after the five: a count not restarted by Enter would break this line
        // after 11 values instead of 16.
        line.arrive(milliseconds(200), bytes_from(0x10, 17));
        sim.keyboard().press(milliseconds(500), key_esc);
    });
    expect_exit(run, 0);
    EXPECT_EQ(run.console, address_line("2F8") + "01 02 03 04 05 \r\n" +
                               "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f \r\n" + "20 ");
}

// 60000 bytes take 125 s of line time, and a few seconds of real time.
TEST_F(VantelRun, The60000thByteEndsTheRunWithAFullCapture)
{
    // The i / 256 term shifts the pattern from one 256-byte block to the next, so a lost or
    // repeated block shows up in the comparison. Ten bytes more than the capture holds are sent,
    // and no key is scripted: the program has to stop by itself.
    std::string data;
    for (size_t i = 0; i < 60010; ++i)
        data += static_cast<char>(i * 7 + i / 256);
    const ProgramRun run = this->run({capture_path()}, [&data](SimMachine &, ScriptedLine &line) {
        line.arrive(after_open, data);
    });
    expect_exit(run, 0);
    EXPECT_EQ(run.console, address_line("2F8"));
    const std::string file = captured();
    EXPECT_EQ(file.size(), 60000u);
    EXPECT_TRUE(file == data.substr(0, 60000)) << "the bytes in arrival order";
    // The limit leaves one character time of slack after byte 60000; waiting for all 60010 bytes
    // would overrun it.
    EXPECT_LT(run.end_time, after_open + character_time() * 60001)
        << "the run ended with the buffer full";
}

}  // namespace
}  // namespace terminal_test
