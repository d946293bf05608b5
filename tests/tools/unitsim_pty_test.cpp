// unitsim run as a program on pseudo-terminals it creates, the test playing the program under
// test on the other end.

#include <csignal>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tools/files.h"
#include "tools/load_frame.h"
#include "tools/pattern.h"
#include "unitsim_process.h"

namespace unitsim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// What a sender puts on the line: the lead byte, which is not part of the frame, then the frame
// itself.
Bytes lead_and_frame(const Bytes &image)
{
    Bytes stream{lead_byte};
    const Bytes frame = build_frame(image);
    stream.insert(stream.end(), frame.begin(), frame.end());
    return stream;
}

// Runs one load from start to exit and keeps the finished process, so that a test can look at its
// output after load has returned.
class UnitOnPty : public ::testing::Test {
protected:
    // Starts the unit, plays the sender (4800 8N1) and returns the unit's exit status.
    int load(const Bytes &stream, std::vector<std::string> extra = {})
    {
        // The quiet period of 200 ms lets the unit end by itself once the sender has stopped.
        std::vector<std::string> arguments{"load", "--pty", "--quiet", "200"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        UnitsimProcess &unit = m_unit.emplace(arguments);
        // Waits for the unit to print its path, so the pty exists before it is opened.
        const std::string path = unit.line_path();
        EXPECT_FALSE(path.empty());
        {
            // The sender's end is closed at the end of this block, before the wait for the unit's
            // exit.
            pc::Fd sender = open_program_end(path, B4800);
            write_bytes(sender.get(), stream);
        }
        return unit.finish();
    }

    // Valid only after m_unit has been filled, by load or by the test itself; before that the
    // optional is empty.
    UnitsimProcess &unit() { return *m_unit; }

    // Declared before m_unit so that it is destroyed after it: the process is gone before its
    // directory is removed.
    TempDir m_temp;
    std::optional<UnitsimProcess> m_unit;
};

TEST_F(UnitOnPty, VerifiesACorrectFrameAndSavesTheImage)
{
    const Bytes image = make_pattern(300);
    EXPECT_EQ(load(lead_and_frame(image), {"--save", m_temp.file("image.bin")}), 0)
        << unit().output();
    // 300 bytes from 0x2000 end at 0x2000 + 299 = 0x212B.
    for (const char *line : {"line settings: 4800 8N1", "lead byte: 0x00", "load address: 0x2000",
                             "end address: 0x212B", "length: 300 bytes", "verdict: frame verified"})
        EXPECT_TRUE(unit().printed(line)) << line << "\n" << unit().output();
    const std::string checksum = hex_word(unit_checksum(image));
    EXPECT_TRUE(unit().printed("checksum received: " + checksum)) << unit().output();
    EXPECT_TRUE(unit().printed("checksum computed: " + checksum)) << unit().output();
    auto saved = read_whole_file(m_temp.file("image.bin"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.value(), image);
}

TEST_F(UnitOnPty, FailsACorruptedChecksum)
{
    Bytes stream = lead_and_frame({0x61, 0x62, 0x63});
    // The last byte is the low half of the checksum; flipping its lowest bit turns 0x26 into 0x27
    // and leaves the image as it was.
    stream.back() ^= 0x01;
    EXPECT_EQ(load(stream), 1);
    EXPECT_TRUE(unit().printed("verdict: FAILED (checksum received 0xC327, computed 0xC326)"))
        << unit().output();
}

TEST_F(UnitOnPty, ReportsAPartialFrameAfterTheQuietPeriod)
{
    Bytes stream = lead_and_frame({0x61, 0x62, 0x63});
    // Keeps the lead byte and six frame bytes, which are the whole header and one image byte. The
    // unit therefore knows the full length, 11.
    stream.resize(7);
    // The time includes starting the program, so just a lower bound can be checked: the unit must
    // not give up before 200 ms of silence.
    const auto started = Clock::now();
    EXPECT_EQ(load(stream), 1);
    EXPECT_GE(Clock::now() - started, milliseconds(200));
    EXPECT_TRUE(unit().printed("verdict: partial frame (6 of 11 bytes)")) << unit().output();
}

TEST_F(UnitOnPty, ReportsWhatCameWhenStoppedBySignal)
{
    // A quiet period of 60 s is longer than the 10 s that finish waits, so the run can pass only
    // if the signal ends it.
    UnitsimProcess &unit = m_unit.emplace(std::vector<std::string>{"load", "--quiet", "60000"});
    pc::Fd sender = open_program_end(unit.line_path(), B4800);
    write_bytes(sender.get(), {0x00, 0xE6, 0x20});
    // The signal is held back until the unit has reported its line settings, so that it does not
    // strike during start-up.
    ASSERT_TRUE(unit.wait_for_line("line settings: "));
    unit.send_signal(SIGINT);
    EXPECT_EQ(unit.finish(), 1);
    EXPECT_TRUE(unit.printed("stopped by a signal")) << unit.output();
    EXPECT_TRUE(unit.printed("verdict: partial frame (2 of at least 9 bytes)")) << unit.output();
}

TEST(UnitOnSerialDevice, SetsTheRateAndPutsTheSettingsBackAtTheEnd)
{
    // A pty pair of the test's own stands in for the serial device.
    pc::Fd master(::posix_openpt(O_RDWR | O_NOCTTY));
    // The device end can be opened only after grantpt and unlockpt, in this order, have succeeded
    // on the master.
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    const std::string device_path = ::ptsname(master.get());
    // Stays open through the test, so the device end is still held after the unit has exited and
    // the settings are read back.
    pc::Fd held_device(::open(device_path.c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(held_device.valid());
    termios before{};
    // On Linux, asking the master returns the settings of the device end, so changes made by the
    // unit show up here.
    ASSERT_EQ(::tcgetattr(master.get(), &before), 0);
    // If the rate were 1200 from the start, finding it unchanged at the end would not show that it
    // had been put back.
    ASSERT_NE(::cfgetospeed(&before), B1200);

    UnitsimProcess unit({"load", "--line", device_path, "--baud", "1200", "--quiet", "200"});
    // Nothing is sent before this line appears, as a terminal not yet set up could echo or alter
    // the bytes.
    ASSERT_TRUE(unit.wait_for_line("line settings: 1200 8N1")) << unit.output();
    write_bytes(master.get(), lead_and_frame({0xFF, 0xFF}));
    EXPECT_EQ(unit.finish(), 0) << unit.output();
    // The first 0xFF gives 0xFFFF; the last byte is added to the low half alone and its carry is
    // dropped, leaving 0xFFFE.
    EXPECT_TRUE(unit.printed("checksum computed: 0xFFFE")) << unit.output();

    termios after{};
    ASSERT_EQ(::tcgetattr(master.get(), &after), 0);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(UnitOnTcp, VerifiesAFrameFromOneConnection)
{
    // Port 0 lets the system pick a free one, so the test has to learn the number from the path
    // that the unit prints.
    UnitsimProcess unit({"load", "--tcp-listen", "0", "--quiet", "200"});
    const std::string name = unit.line_path();
    // Asserted before the number is parsed: the prefix is 10 characters long, and substr(10) below
    // takes what follows it as the port.
    ASSERT_EQ(name.rfind("127.0.0.1:", 0), 0u) << name;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(name.substr(10))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        pc::Fd connection(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(
            ::connect(connection.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // The connection closes at the end of this block, after a single one-byte image has been
        // sent.
        write_bytes(connection.get(), lead_and_frame({0x41}));
    }
    EXPECT_EQ(unit.finish(), 0) << unit.output();
    EXPECT_TRUE(unit.printed("verdict: frame verified")) << unit.output();
}

TEST(DeviceOnPty, SendsThePatternAtTheLineRateAndShowsAndSavesTheKeys)
{
    TempDir temp;
    const std::size_t count = 200;
    UnitsimProcess device({"device", "--pattern", std::to_string(count), "--quiet", "200",
                           "--save-received", temp.file("keys.bin")});
    pc::Fd terminal = open_program_end(device.line_path(), B9600);

    const auto started = Clock::now();
    // The lead byte sets the device sending; no start delay is given on its command line.
    write_bytes(terminal.get(), {0x00});
    // Reads a quarter of the pattern, so the keys below go out while the device is still sending
    // and both directions are in use at once.
    Bytes got = read_bytes(terminal.get(), 50, milliseconds(5000));
    const Bytes keys{'a', 0x00, 0x3B, 0xFF};
    write_bytes(terminal.get(), keys);
    // Counts from what really came, so a short first read is made up for here.
    const Bytes rest = read_bytes(terminal.get(), count - got.size(), milliseconds(5000));
    const auto took = Clock::now() - started;
    got.insert(got.end(), rest.begin(), rest.end());

    EXPECT_EQ(got, make_pattern(count));
    // 199 byte times of 10 bits at 9600 baud after the first byte: about 207 ms.
    EXPECT_GE(took, milliseconds(150));
    // At 300 baud the same 199 byte times would take about 6.6 s, so a pace that is far too slow
    // fails here.
    EXPECT_LT(took, milliseconds(3000));
    EXPECT_EQ(device.finish(), 0) << device.output();
    // Printable keys are shown with their character, 0x00 and 0xFF by value alone. The total of 4
    // leaves out the lead byte.
    for (const char *line :
         {"lead byte: 0x00", "sending 200 bytes at 9600 baud (the rate set on the line)",
          "received: 0x61 'a'", "received: 0x00", "received: 0x3B ';'", "received: 0xFF",
          "received after the lead byte: 4 bytes"})
        EXPECT_TRUE(device.printed(line)) << line << "\n" << device.output();
    auto saved = read_whole_file(temp.file("keys.bin"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.value(), keys);
}

TEST(DeviceOnPty, SendsAFileAfterTheStartDelayWithoutALeadByte)
{
    UnitsimProcess device(
        {"device", "--send", SAMPLE_IMAGE, "--after", "0", "--baud", "115200", "--quiet", "200"});
    // The test writes nothing to this end, so the sending can be due only to --after 0.
    pc::Fd terminal = open_program_end(device.line_path(), B115200);
    auto sample = read_whole_file(SAMPLE_IMAGE);
    ASSERT_TRUE(sample.ok());
    EXPECT_EQ(read_bytes(terminal.get(), sample.value().size(), milliseconds(5000)),
              sample.value());
    EXPECT_EQ(device.finish(), 0) << device.output();
    // The text in brackets tells where the rate came from: here --baud, in the pattern test above
    // the setting found on the line.
    EXPECT_TRUE(device.printed("sending 300 bytes at 115200 baud (as asked)")) << device.output();
}

TEST(DeviceOnPty, WithoutQuietStaysAfterThePatternUntilTheProgramClosesItsEnd)
{
    const std::size_t count = 20;
    UnitsimProcess device({"device", "--pattern", std::to_string(count)});
    pc::Fd terminal = open_program_end(device.line_path(), B115200);
    write_bytes(terminal.get(), {0x00});
    EXPECT_EQ(read_bytes(terminal.get(), count, milliseconds(5000)), make_pattern(count));
    // Once this line is out the pattern is finished, so the key that follows arrives in the
    // listening stage.
    ASSERT_TRUE(device.wait_for_line("listening until the line is closed")) << device.output();
    write_bytes(terminal.get(), {'k'});
    ASSERT_TRUE(device.wait_for_line("received: 0x6B 'k'")) << device.output();
    // Assigning an empty Fd closes the terminal, and that is what has to end a run without
    // --quiet.
    terminal = pc::Fd();
    EXPECT_EQ(device.finish(), 0) << device.output();
    EXPECT_TRUE(device.printed("the other side closed the line")) << device.output();
    EXPECT_TRUE(device.printed("received after the lead byte: 1 byte")) << device.output();
}

TEST(DeviceOnPty, ListensUntilTerminated)
{
    // With neither --pattern nor --send there is nothing to transmit, and the device must announce
    // that it listens until stopped even though --quiet is given.
    UnitsimProcess device({"device", "--quiet", "100"});
    pc::Fd terminal = open_program_end(device.line_path(), B4800);
    write_bytes(terminal.get(), {0x00, 'k'});
    ASSERT_TRUE(device.wait_for_line("received: 0x6B 'k'")) << device.output();
    EXPECT_TRUE(device.printed("listening until stopped")) << device.output();
    device.send_signal(SIGTERM);
    // A signal is a normal end for a listening device, so the status is 0; the load stopped
    // halfway through a frame above gives 1.
    EXPECT_EQ(device.finish(), 0);
    EXPECT_TRUE(device.printed("stopped by a signal")) << device.output();
}

}  // namespace
}  // namespace unitsim
