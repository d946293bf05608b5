// The machine's serial lines from the port table: which backend each port gets, and what is
// said on standard error about a port that was found or cannot be had.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/host/lines/line_test_helpers.h"
#include "platform/host/lines/loop_line.h"
#include "platform/host/lines/serial_lines.h"
#include "platform/host/lines/tty_line.h"

namespace pc::host {
namespace {

// Turns port values, a parsed port file and a list of found devices into four COM lines, then
// compares the line types, the openers and the exact text on standard error. The input goes
// through choose_ports and serial_line_openers, and the openers run in port order under one
// capture, so the messages form a single ordered string. Each call of make overwrites the saved
// text and opener flags. Two tests go round make: one looks at a device before its opener has run,
// the other at a refused network connection.
class MakeSerialLines : public testing::Test {
protected:
    // Every port opened, as if the program reached for each in turn.
    std::array<std::unique_ptr<SerialLine>, 4>
    make(const PortValues &values, const PortFile &file = {}, std::vector<FoundPort> found = {})
    {
        // Starts before the ports are chosen, because complaints about the port file, such as
        // "ports:2" in the last test, are expected in the text even though parse_port_file ran
        // earlier.
        test::StderrCapture capture;
        auto openers = serial_line_openers(choose_ports(values, file, [found] { return found; }));
        std::array<std::unique_ptr<SerialLine>, 4> lines;
        for (size_t index = 0; index < lines.size(); ++index) {
            // An empty opener and an opener that returns null are different outcomes: COM1 with
            // nothing found keeps its flag true and still gets no line.
            opened[index] = static_cast<bool>(openers[index]);
            if (openers[index])
                lines[index] = openers[index]();
        }
        said = capture.text();
        return lines;
    }

    test::PtyPair pty;
    std::string said;
    std::array<bool, 4> opened{};  // the port had an opener: the BIOS lists it
};

TEST_F(MakeSerialLines, GivesEachPortTheLineItsVariableNames)
{
    auto lines = make({"loop", pty.slave_path(), "none", "tcp:127.0.0.1"});
    EXPECT_NE(dynamic_cast<LoopLine *>(lines[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<TtyLine *>(lines[1].get()), nullptr);
    EXPECT_EQ(lines[2], nullptr);
    EXPECT_EQ(lines[3], nullptr);
    EXPECT_EQ(said, "COM1: loop, from the variable COM1\n"
                    "COM2: " +
                        pty.slave_path() +
                        ", from the variable COM2\n"
                        "COM4=tcp:127.0.0.1: no port (HOST:PORT)\n");
}

TEST_F(MakeSerialLines, LeavesAPortThatCannotBeHadAbsentAndSaysWhyOnce)
{
    auto lines = make({"/dev/no-such-line", pty.slave_path(), pty.slave_path(), ""});
    EXPECT_EQ(lines[0], nullptr);
    EXPECT_NE(lines[1], nullptr);
    EXPECT_EQ(lines[2], nullptr);
    EXPECT_EQ(lines[3], nullptr);
    EXPECT_EQ(said,
              "COM1=/dev/no-such-line: No such file or directory\n"
              "COM2: " +
                  pty.slave_path() +
                  ", from the variable COM2\n"
                  "COM3=" +
                  pty.slave_path() +
                  ": held by another program (in exclusive use)\n"
                  "COM4=: empty (a device path, tcp:HOST:PORT, rfc2217:HOST:PORT, loop or none)\n");
}

TEST_F(MakeSerialLines, ListsEveryPortButThoseSetToNoneAndSaysWhenNothingStandsBehindOne)
{
    const PortFile file = parse_port_file("COM3=none\n", "ports");
    auto lines = make({std::nullopt, "none", std::nullopt, "loop"}, file);
    EXPECT_EQ(opened, (std::array<bool, 4>{true, false, false, true}));
    EXPECT_EQ(lines[0], nullptr);
    EXPECT_NE(lines[3], nullptr);
    EXPECT_TRUE(said.starts_with("COM1: not set, and no free serial port found; set COM1 to a "
                                 "device, tcp:HOST:PORT, rfc2217:HOST:PORT or loop, in the "
                                 "environment or in "))
        << said;
    EXPECT_TRUE(said.ends_with("serial-tools/ports\nCOM4: loop, from the variable COM4\n")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
}

// Until the program reaches for a port nothing touches its line: no settings, no lock.
TEST_F(MakeSerialLines, OpensALineOnlyWhenItsOpenerRuns)
{
    const termios before = pty.attributes();
    const PortTable table = choose_ports({pty.slave_path(), "none", "none", "none"}, {},
                                         [] { return std::vector<FoundPort>{}; });
    auto openers = serial_line_openers(table);
    ASSERT_TRUE(openers[0]);
    // Plays the other program. A flock lock belongs to the open file description, so this
    // descriptor conflicts with the line's lock even inside one process.
    const Fd probe(::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(probe.valid());
    // Succeeds only while nobody holds the lock; it is given back at once so that the opener can
    // take it.
    EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
    ::flock(probe.get(), LOCK_UN);
    EXPECT_EQ(pty.attributes().c_lflag, before.c_lflag);

    auto line = openers[0]();
    ASSERT_NE(line, nullptr);
    EXPECT_NE(pty.attributes().c_lflag, before.c_lflag);  // raw now
    EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
}

// A server that is down when the program reaches for the port: absent, with the program's own
// one line, for raw TCP and port control alike.
TEST(NetworkLinesAtStart, AServerThatIsDownMakesThePortAbsent)
{
    const std::string port = std::to_string(test::unused_tcp_port());
    for (const std::string kind : {"tcp", "rfc2217"}) {
        const std::string value = kind + ":127.0.0.1:" + port;
        const PortTable table = choose_ports({value, "none", "none", "none"}, {},
                                             [] { return std::vector<FoundPort>{}; });
        test::StderrCapture capture;
        EXPECT_EQ(open_serial_line(table.ports[0]), nullptr) << kind;
        EXPECT_EQ(capture.text(), "COM1=" + value + ": cannot connect: Connection refused\n");
    }
}

TEST_F(MakeSerialLines, NamesAFoundPortAndTheFileLineOfABadValue)
{
    const PortFile file = parse_port_file("COM2=tcp:host\nnonsense\n", "ports");
    auto lines = make({std::nullopt, std::nullopt, "none", "none"}, file,
                      {FoundPort{pty.slave_path(), "made-up adapter, serial 7"}});
    EXPECT_NE(dynamic_cast<TtyLine *>(lines[0].get()), nullptr);
    EXPECT_EQ(lines[1], nullptr);
    EXPECT_EQ(said, "ports:2: not a NAME=VALUE line\n"
                    "COM1: " +
                        pty.slave_path() +
                        " (made-up adapter, serial 7), found; set COM1 to choose another\n"
                        "ports:1: COM2=tcp:host: no port (HOST:PORT)\n");
}

// A value is the user's, or a file's: its control characters reach no terminal.
TEST_F(MakeSerialLines, ShowsTheValueSafelyInItsReports)
{
    make({"/dev/no-\x1b[2J-line", "none", "none", "none"});
    EXPECT_EQ(said, "COM1=/dev/no-\\x1b[2J-line: No such file or directory\n");
}

// Nothing set, nothing found, or everything none: no opener at all, so the BIOS lists no port
// and the program takes its own "no serial port" way; the user is told how to set one.
TEST_F(MakeSerialLines, AMachineWithoutAnyPortGetsNoOpenerAndIsToldHowToSetOne)
{
    const std::string no_ports =
        "no serial port: none is set and none was found; set COM1 to COM4 to a device, "
        "tcp:HOST:PORT, rfc2217:HOST:PORT or loop, in the environment or in ";
    const std::string all_none =
        "no serial port: COM1 to COM4 are all set to none; set one to a device, "
        "tcp:HOST:PORT, rfc2217:HOST:PORT or loop, in the environment or in ";
    const struct {
        PortValues values;
        const std::string &told;
    } tables[]{{{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, no_ports},
               {{"none", "none", "none", "none"}, all_none},
               {{"none", std::nullopt, "none", std::nullopt}, no_ports}};
    for (const auto &[values, told] : tables) {
        make(values);
        EXPECT_EQ(opened, (std::array<bool, 4>{})) << said;
        EXPECT_TRUE(said.starts_with(told)) << said;
        EXPECT_TRUE(said.ends_with("serial-tools/ports\n")) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    PortTable table = choose_ports({}, {}, [] { return std::vector<FoundPort>{}; });
    table.consoles_passed_over = {"/dev/ttyS0"};
    test::StderrCapture capture;
    serial_line_openers(table);
    EXPECT_TRUE(
        capture.text().starts_with("/dev/ttyS0 passed over: it is a kernel console\n" + no_ports))
        << capture.text();
    // Every port set to none: the user chose no port, and a console passed over is beside the
    // point.
    table =
        choose_ports({"none", "none", "none", "none"}, {}, [] { return std::vector<FoundPort>{}; });
    table.consoles_passed_over = {"/dev/ttyS0"};
    test::StderrCapture all_none_capture;
    serial_line_openers(table);
    EXPECT_TRUE(all_none_capture.text().starts_with(all_none)) << all_none_capture.text();
}

// The line in use, said in one form whether its port was set or found; a port file under the
// home folder is written from ~.
TEST(LineInUse, NamesTheLineAndWhereItCameFrom)
{
    const char *home = std::getenv("HOME");
    const std::string saved = home ? home : "";
    ::setenv("HOME", "/home/ana", 1);
    const PortFile file = parse_port_file("\n\nCOM2=tcp:[::1]:4001\nCOM3=/dev/\x1b[2J\n",
                                          "/home/ana/.config/serial-tools/ports");
    const PortTable table =
        choose_ports({"loop", std::nullopt, std::nullopt, std::nullopt}, file, [] {
            return std::vector<FoundPort>{{"/dev/ttyUSB0", "FT232R USB UART, serial A1B2C3"}};
        });
    EXPECT_EQ(line_in_use_news(table.ports[0]), "COM1: loop, from the variable COM1");
    EXPECT_EQ(line_in_use_news(table.ports[1]),
              "COM2: tcp:[::1]:4001, from ~/.config/serial-tools/ports:3");
    EXPECT_EQ(line_in_use_news(table.ports[2]),
              "COM3: /dev/\\x1b[2J, from ~/.config/serial-tools/ports:4");
    EXPECT_EQ(line_in_use_news(table.ports[3]),
              "COM4: /dev/ttyUSB0 (FT232R USB UART, serial A1B2C3), found; set COM4 to choose "
              "another");
    ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace pc::host
