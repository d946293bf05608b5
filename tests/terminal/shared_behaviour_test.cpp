// What merlak and vantel do alike, run in each program's own test binary: the command line,
// the port and its address, the lead byte, the keys, the modes, Esc, and every failure path.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/status.h"
#include "support/dos_text.h"
#include "support/trace_file.h"
#include "terminal/prs_coml.h"
#include "terminal/terminal_run.h"

namespace terminal_test {
namespace {

using pc::sim::IoDirection;
using TerminalBehaviour = TerminalRun;

constexpr uint16_t com2_address = 0x2F8;

TEST_F(TerminalBehaviour, BadCommandLinePrintsTheUsageAndExitsWithStatusSeven)
{
    const std::string too_long_name(FNAME_SIZE, 'n');  // one more than fName holds
    const std::vector<std::vector<std::string>> command_lines = {
        {},
        {"-x"},
        {"out.txt", "-x"},
        {"-d", "out.txt", "more"},
        {too_long_name},
        {"-d", too_long_name},
    };
    for (const std::vector<std::string> &args : command_lines) {
        SCOPED_TRACE(args.empty() ? std::string("no argument") : args.front().substr(0, 20));
        const ProgramRun run = this->run(args);
        expect_exit(run, STATUS_USAGE);
        EXPECT_EQ(run.console, usage_text()) << "the same text in both programs";
        EXPECT_TRUE(run.configurations[com2].empty()) << "the port is not opened";
        EXPECT_TRUE(run.sent[com2].empty());
        EXPECT_TRUE(run.tones.empty());
    }
}

TEST_F(TerminalBehaviour, StartsWithTheAddressLineThenSetsUpTheLineAndSendsTheLeadByte)
{
    const ProgramRun run = this->run({"-d"}, [](SimMachine &sim, ScriptedLine &) {
        sim.keyboard().press(milliseconds(50), key_esc);
    });
    expect_exit(run, 0);
    EXPECT_EQ(run.console, address_line("2F8"));
    ASSERT_FALSE(run.configurations[com2].empty());
    const pc::sim::ConfigureRecord &line = run.configurations[com2].back();
    EXPECT_EQ(line.settings,
              (pc::LineSettings{.divisor = static_cast<uint16_t>(115200 / this_terminal.baud),
                                .data_bits = 8,
                                .parity = pc::Parity::none,
                                .stop_bits = 1,
                                .send_break = false}));
    ASSERT_EQ(run.sent_bytes(com2), std::string(1, '\0'));
    EXPECT_GE(run.sent[com2][0].at, line.at) << "the lead byte goes out on the configured line";
    EXPECT_TRUE(run.tones.empty());
}

TEST_F(TerminalBehaviour, TypedKeysGoOutOnTheLineAndAreNeverShown)
{
    struct Case {
        const char *name;
        std::string keys;     // all readable at 10 ms, read one a pass
        std::string sent;     // after the lead byte
        std::string console;  // after the address line
    };
    const Case cases[] = {
        {"letters and digits", "a1Z\x1B", "a1Z", ""},
        {"a function key sends 0 and its scan code", std::string("\0\x3B\x1B", 3),
         std::string("\0\x3B", 2), ""},
        {"a cursor key sends 0 and its scan code", std::string("\0\x48\x1B", 3),
         std::string("\0\x48", 2), ""},
        {"a second code of 27 ends the run as Esc", std::string("\0\x1B", 2), std::string(1, '\0'),
         ""},
        {"a second code of 13 acts as Enter", std::string("\0\r\x1B", 3), std::string(1, '\0'),
         "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = this->run({"-d"}, [&c](SimMachine &sim, ScriptedLine &) {
            sim.keyboard().type(milliseconds(10), c.keys);
        });
        expect_exit(run, 0);
        EXPECT_EQ(run.sent_bytes(com2), std::string(1, '\0') + c.sent);
        EXPECT_EQ(run.console, address_line("2F8") + c.console);
        EXPECT_TRUE(run.tones.empty());
    }
}

// The trace of a session: the bytes received and the keys sent, both directions interleaved in
// time order, each at the time the UART took or sent it.
TEST_F(TerminalBehaviour, TraceInterleavesWhatArrivesAndWhatIsTyped)
{
    const std::string trace_path = (m_dir / "trace").string();
    const Nanos first = after_open + milliseconds(10);
    const Nanos keys = first + 2 * character_time();  // while "hello" arrives
    const Nanos second = first + 20 * character_time();
    const ProgramRun run = this->run({"-d"}, [&](SimMachine &sim, ScriptedLine &line) {
        sim.record_trace(trace_path);
        line.arrive(first, "hello");
        line.arrive(second, "XY");
        sim.keyboard().type(keys, "ab");
        sim.keyboard().press(second + 10 * character_time(), key_esc);
    });
    expect_exit(run, 0);
    const auto &sent = run.sent[com2];
    ASSERT_EQ(run.sent_bytes(com2), std::string("\0ab", 3));
    ASSERT_LE(sent[2].at - sent[1].at, 2 * character_time()) << "the keys share a line";
    ASSERT_GT(sent[1].at - sent[0].at, 2 * character_time()) << "the lead byte has its own";

    test_support::ExpectedTrace expected;
    for (const auto &configuration : run.configurations[com2]) {
        ASSERT_EQ(configuration.settings.divisor, 115200 / this_terminal.baud);
        expected.add_event(configuration.at, "COM2", '>',
                           "settings " + std::to_string(this_terminal.baud) + " 8N1");
    }
    for (const auto &change : run.modem_outputs[com2])
        expected.add_event(change.at, "COM2", '>',
                           std::string("DTR ") + test_support::on_off(change.outputs.dtr) +
                               " RTS " + test_support::on_off(change.outputs.rts));
    expected.add_bytes(sent[0].at + character_time(), "COM2", '>', std::string(1, '\0'));
    expected.add_bytes(sent[1].at + character_time(), "COM2", '>', "ab");
    expected.add_bytes(first, "COM2", '<', "hello");
    expected.add_bytes(second, "COM2", '<', "XY");
    expected.add_event(run.end_time, "all", '>', "program end");
    EXPECT_EQ(test_support::read_trace(trace_path), expected.lines());
}

// The open clears a byte that was waiting before it; one that the receive interrupt takes at
// the end of the open, once it is enabled, reaches the ring buffer and the terminal drops it.
TEST_F(TerminalBehaviour, ByteThatArrivedByTheEndOfTheOpenIsNotCaptured)
{
    const LineScript esc_later = [](SimMachine &sim, ScriptedLine &) {
        sim.keyboard().press(milliseconds(300), key_esc);
    };
    const ProgramRun probe = this->run({capture_path()}, esc_later);
    const auto interrupt_enabled =
        std::find_if(probe.io.begin(), probe.io.end(), [](const pc::sim::IoAccess &access) {
            return access.port == com2_address + 1 && access.direction == IoDirection::write &&
                   access.value == 0x01;
        });
    ASSERT_NE(interrupt_enabled, probe.io.end()) << "the open enables the receive interrupt";

    struct Case {
        const char *name;
        Nanos at;
        bool read_by_the_interrupt;
    };
    const Case cases[] = {
        {"waiting before the open", Nanos{0}, false},
        {"taken by the interrupt during the open", interrupt_enabled->at, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run =
            this->run({capture_path()}, [&](SimMachine &sim, ScriptedLine &line) {
                esc_later(sim, line);
                line.arrive(c.at, "z");
                line.arrive(after_open, "abc");
            });
        expect_exit(run, 0);
        EXPECT_EQ(captured(), "abc");
        const Nanos enabled_at = interrupt_enabled->at;
        const bool read_after_enabling = std::any_of(
            run.io.begin(), run.io.end(), [enabled_at](const pc::sim::IoAccess &access) {
                return access.port == com2_address && access.direction == IoDirection::read &&
                       access.value == 'z' && access.at > enabled_at;
            });
        EXPECT_EQ(read_after_enabling, c.read_by_the_interrupt);
    }
}

TEST_F(TerminalBehaviour, ModeFileShowsNothingButEnterStillBreaksTheLine)
{
    const std::string data("ab\n\0\xFF", 5);
    const ProgramRun run =
        this->run({capture_path()}, [&data](SimMachine &sim, ScriptedLine &line) {
            line.arrive(after_open, data);
            sim.keyboard().press(milliseconds(300), key_enter);
            sim.keyboard().press(milliseconds(600), key_esc);
        });
    expect_exit(run, 0);
    EXPECT_EQ(run.console, address_line("2F8") + "\r\n");
    EXPECT_EQ(captured(), data) << "the raw bytes, nothing translated";
    EXPECT_EQ(run.sent_bytes(com2), std::string(1, '\0')) << "Enter is not sent";
}

TEST_F(TerminalBehaviour, ModeBothShowsTheBytesAndCapturesThemRaw)
{
    const std::string data = "Hi!\n";
    const ProgramRun run =
        this->run({"-d", capture_path()}, [&data](SimMachine &sim, ScriptedLine &line) {
            line.arrive(after_open, data);
            sim.keyboard().press(milliseconds(300), key_esc);
        });
    expect_exit(run, 0);
    EXPECT_EQ(run.console, address_line("2F8") + this_terminal.shown(data));
    EXPECT_EQ(captured(), data);
}

// The line takes no byte at all, so the lead byte stays in the UART and every key fails to go.
// A key read after the fifth byte is shown fails, and its send wait and signal last longer than
// the rest of the data takes to arrive; Esc is read in the pass after it, when one more byte
// has been taken and the others wait in the ring buffer.
TEST_F(TerminalBehaviour, EscLeavesTheBytesStillWaitingInTheRingBufferUntaken)
{
    const std::string data = "0123456789AB";
    const ProgramRun run =
        this->run({"-d", capture_path()}, [&data](SimMachine &sim, ScriptedLine &line) {
            line.hold_transmitter(Nanos{0}, pc::never);
            line.arrive(after_open, data);
            const size_t five_shown =
                address_line("2F8").size() + this_terminal.shown("01234").size();
            sim.keyboard().press_when(console_reaches(sim, five_shown), 'x');
            sim.keyboard().press_when(console_reaches(sim, five_shown), key_esc);
        });
    expect_exit(run, 0);
    expect_failure_beeps(run, 1);
    ASSERT_EQ(run.tones.size(), 1u);
    ASSERT_GT(run.tones[0].start + run.tones[0].duration,
              after_open + character_time() * static_cast<long>(data.size()))
        << "all the data has arrived by the end of the signal";
    EXPECT_EQ(captured(), data.substr(0, 6));
    EXPECT_EQ(run.console, address_line("2F8") + this_terminal.shown(data.substr(0, 6)));
}

// The line takes nothing for its first 200 ms: the lead byte waits in the UART, and a key
// typed meanwhile cannot be sent. The loop goes on: later bytes are captured, a later key sent.
TEST_F(TerminalBehaviour, KeyThatCannotBeSentBeepsAndTheLoopGoesOn)
{
    const ProgramRun run =
        this->run({"-d", capture_path()}, [](SimMachine &sim, ScriptedLine &line) {
            line.hold_transmitter(Nanos{0}, milliseconds(200));
            sim.keyboard().press(milliseconds(10), 'x');
            line.arrive(milliseconds(300), "abc");
            sim.keyboard().press(milliseconds(500), 'y');
            sim.keyboard().press(milliseconds(800), key_esc);
        });
    expect_exit(run, 0);
    expect_failure_beeps(run, 1);
    ASSERT_EQ(run.tones.size(), 1u);
    EXPECT_GE(run.tones[0].start, milliseconds(10));
    EXPECT_LT(run.tones[0].start, milliseconds(200));
    EXPECT_EQ(run.sent_bytes(com2), std::string("\0y", 2));
    EXPECT_EQ(captured(), "abc");
    EXPECT_EQ(run.console, address_line("2F8") + this_terminal.shown("abc"));
}

// COM1 is installed and listed, COM2 is not: the BIOS table lists 0 for it.
TEST_F(TerminalBehaviour, PortMissingFromTheBiosBeepsAndLeavesAnEmptyFile)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool opens_file;
    };
    const std::string file = capture_path();
    const Case cases[] = {
        {"mode D", {"-d"}, false},
        {"mode F", {file}, true},
        {"mode A", {"-d", file}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_capture("earlier contents");
        const ProgramRun run = run_on(c.args, [](SimMachine &sim) {
            sim.attach_scripted_line(com1).arrive(Nanos{0}, "stray");
        });
        expect_exit(run, STATUS_PORT_FAILED);
        EXPECT_EQ(run.console, address_line("0") + port_failure_text("0"));
        expect_failure_beeps(run, 1);
        EXPECT_TRUE(run.configurations[com1].empty()) << "COM1 is left alone";
        EXPECT_TRUE(run.sent[com1].empty());
        EXPECT_EQ(captured(), c.opens_file ? "" : "earlier contents");
    }
}

TEST_F(TerminalBehaviour, MachineWithoutSerialPortsSaysSoAndExitsWithStatusOne)
{
    const std::vector<std::vector<std::string>> command_lines = {{"-d"}, {capture_path()}};
    for (const std::vector<std::string> &args : command_lines) {
        SCOPED_TRACE(args.front());
        const ProgramRun run = run_on(args, [](SimMachine &) {});
        expect_exit(run, STATUS_NO_PORTS);
        EXPECT_EQ(run.console, dos_text("На вашей машине нету портов COM!\n"));
        EXPECT_TRUE(run.tones.empty());
        EXPECT_FALSE(capture_exists()) << "the output file is not opened";
    }
}

TEST_F(TerminalBehaviour, OutputFileThatCannotBeOpenedIsNamedAndThePortLeftClosed)
{
    const std::string file = (m_dir / "no such folder" / "out.txt").string();
    const std::vector<std::vector<std::string>> command_lines = {{file}, {"-d", file}};
    for (const std::vector<std::string> &args : command_lines) {
        SCOPED_TRACE(args.front());
        const ProgramRun run = this->run(args);
        expect_exit(run, STATUS_FILE_FAILED);
        EXPECT_EQ(run.console,
                  address_line("2F8") + dos_text("Ошибка открытия файла " + file + "\n"));
        EXPECT_TRUE(run.configurations[com2].empty());
        EXPECT_TRUE(run.sent[com2].empty());
        EXPECT_TRUE(run.tones.empty());
    }
}

// A device that takes no byte: the block write or the close fails, and the capture is not lost
// in silence.
TEST_F(TerminalBehaviour, CaptureThatCannotBeWrittenIsReportedWithStatusTwo)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string data;
        std::string shown;  // after the address line, before the message
        bool fails;
    };
    const Case cases[] = {
        {"mode F", {"/dev/full"}, "abc", "", true},
        {"mode A", {"-d", "/dev/full"}, "abc", this_terminal.shown("abc"), true},
        {"nothing captured has nothing to lose", {"/dev/full"}, "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = this->run(c.args, [&c](SimMachine &sim, ScriptedLine &line) {
            line.arrive(after_open, c.data);
            sim.keyboard().press(milliseconds(300), key_esc);
        });
        expect_exit(run, c.fails ? STATUS_WRITE_FAILED : STATUS_OK);
        EXPECT_EQ(run.console, address_line("2F8") + c.shown +
                                   (c.fails ? dos_text("Ошибка записи файла /dev/full\n") : ""));
    }
}

}  // namespace
}  // namespace terminal_test
