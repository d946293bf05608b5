// The tty backend: the rate and format mapping as tables, then the backend on pseudo-terminal
// pairs the test holds, the test playing the peer on the master side.

#include "platform/host/lines/tty_line.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "platform/host/lines/line_test_helpers.h"
#include "platform/line_timing.h"
#include "support/case_name.h"

namespace pc::host {
namespace {

using namespace std::chrono_literals;
using test::all_byte_values;
using test::PtyPair;
using test::ReportLog;
using test::TestTime;

// --- Mapping ------------------------------------------------------------------------------

struct RateCase {
    // The rate is 115200 divided by this, so 24 stands for 4800.
    uint16_t divisor;
    // The rate in bits per second with its termios constant, or with nullopt where there is none
    // to use.
    TtyRateChoice expected;
};

class RateForDivisor : public testing::TestWithParam<RateCase> {};

// The suites take their case names from this, so a divisor may appear just once in each of them.
std::string divisor_name(const RateCase &c) { return "divisor_" + std::to_string(c.divisor); }

// "8N1": data bits, parity letter, stop bits.
std::string format_name(int data_bits, Parity parity, int stop_bits)
{
    // The two arrays run in parallel: Parity::mark is at index 3 in `order`, and so is its letter
    // M.
    const char letters[] = {'N', 'O', 'E', 'M', 'S'};
    const Parity order[] = {Parity::none, Parity::odd, Parity::even, Parity::mark, Parity::space};
    // Stays as it is when `order` lacks the parity, so a new Parity value needs an entry in both
    // arrays.
    char letter = '?';
    for (size_t i = 0; i < std::size(order); ++i)
        if (order[i] == parity)
            letter = letters[i];
    return std::to_string(data_bits) + letter + std::to_string(stop_bits);
}

TEST_P(RateForDivisor, IsTheUartsRateWithItsStandardConstant)
{
    EXPECT_EQ(rate_for_divisor(GetParam().divisor), GetParam().expected);
}

// Rates are rounded to whole numbers: 1047 gives 110.03 and takes B110, 857 gives 134.4 and takes
// B134. A whole rate may still lack a constant, as 3600 and 7200 do.
INSTANTIATE_TEST_SUITE_P(
    DriverRates, RateForDivisor,
    testing::Values(RateCase{2304, {50, B50}}, RateCase{1536, {75, B75}},
                    RateCase{1047, {110, B110}}, RateCase{857, {134, B134}},
                    RateCase{768, {150, B150}}, RateCase{384, {300, B300}},
                    RateCase{192, {600, B600}}, RateCase{96, {1200, B1200}},
                    RateCase{64, {1800, B1800}}, RateCase{58, {1986, std::nullopt}},
                    RateCase{48, {2400, B2400}}, RateCase{32, {3600, std::nullopt}},
                    RateCase{24, {4800, B4800}}, RateCase{16, {7200, std::nullopt}},
                    RateCase{12, {9600, B9600}}, RateCase{6, {19200, B19200}},
                    RateCase{3, {38400, B38400}}, RateCase{2, {57600, B57600}},
                    RateCase{1, {115200, B115200}}),
    cases_named_by(divisor_name));

// The constant is left out even when a standard rate is near: 23040 does not become 19200 here.
// Choosing a neighbour is the work of nearest_standard_rate.
INSTANTIATE_TEST_SUITE_P(OddDivisors, RateForDivisor,
                         testing::Values(RateCase{7, {16457, std::nullopt}},  // 16457.14
                                         RateCase{5, {23040, std::nullopt}},
                                         RateCase{0, {2, std::nullopt}},  // 65536: 1.76 bit/s
                                         RateCase{65535, {2, std::nullopt}}),
                         cases_named_by(divisor_name));

TEST(NearestStandardRate, IsTheClosestConstant)
{
    // 1986 is 186 above 1800 and 414 below 2400, so the lower one wins.
    EXPECT_EQ(nearest_standard_rate(1986), B1800);
    // A tie goes to the lower rate: 3600 is 1200 away from both 2400 and 4800, and 7200 is 2400
    // away from both 4800 and 9600.
    EXPECT_EQ(nearest_standard_rate(3600), B2400);
    EXPECT_EQ(nearest_standard_rate(7200), B4800);
    EXPECT_EQ(nearest_standard_rate(16457), B19200);
    // Below the lowest constant that counts there is nothing to round down to; B0 must not be
    // chosen, as it means hang up.
    EXPECT_EQ(nearest_standard_rate(2), B50);
}

struct FormatCase {
    int data_bits;
    Parity parity;
    int stop_bits;
    // Compared as a whole and not under a mask, so a flag too many fails the case as well.
    tcflag_t expected;
};

class FormatFlags : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatFlags, AreTheWordFormatsCflagBits)
{
    // The divisor keeps its default: the rate has no part in these flags.
    LineSettings settings;
    settings.data_bits = GetParam().data_bits;
    settings.parity = GetParam().parity;
    settings.stop_bits = GetParam().stop_bits;
    EXPECT_EQ(format_flags(settings), GetParam().expected);
}

// PARENB alone is even parity and PARODD makes it odd; CMSPAR turns that pair into space and mark.
// In the last row nine data bits become eight, and a stop count of 3 does not set CSTOPB.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatFlags,
    testing::Values(FormatCase{8, Parity::none, 1, CS8},
                    FormatCase{7, Parity::even, 2, CS7 | PARENB | CSTOPB},
                    FormatCase{6, Parity::odd, 1, CS6 | PARENB | PARODD},
                    FormatCase{5, Parity::odd, 2, CS5 | PARENB | PARODD | CSTOPB},
                    FormatCase{8, Parity::mark, 1, CS8 | PARENB | PARODD | CMSPAR},
                    FormatCase{7, Parity::space, 1, CS7 | PARENB | CMSPAR},
                    FormatCase{4, Parity::none, 1, CS5},  // out of range: clamped
                    FormatCase{9, Parity::none, 3, CS8}),
    cases_named_by([](const FormatCase &c) {
        return format_name(c.data_bits, c.parity, c.stop_bits);
    }));

TEST(MakeRawLine, LeavesBytesAndModemLinesToTheProgram)
{
    termios attributes{};
    // Every flag that has to go is set beforehand, so a zero afterwards is the work of
    // make_raw_line.
    attributes.c_iflag = ICRNL | IXON | IXOFF | IXANY | ISTRIP;
    attributes.c_oflag = OPOST | ONLCR;
    attributes.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    attributes.c_cflag = CRTSCTS | PARENB | CS7 | HUPCL;
    make_raw_line(attributes);
    // With these left on, the terminal would turn a carriage return into a newline, swallow the
    // XON and XOFF bytes and strip the eighth bit.
    EXPECT_EQ(attributes.c_iflag & (ICRNL | IXON | IXOFF | IXANY | ISTRIP), 0u);
    EXPECT_EQ(attributes.c_oflag & OPOST, 0u);
    EXPECT_EQ(attributes.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(attributes.c_cflag & (CRTSCTS | PARENB), 0u);
    // CS8 fills the whole character size field, so this also shows that the CS7 set above was
    // replaced.
    EXPECT_EQ(attributes.c_cflag & (CREAD | CLOCAL | CS8), CREAD | CLOCAL | CS8);
    EXPECT_EQ(attributes.c_cflag & HUPCL, tcflag_t{HUPCL});  // the device's own choice
    // One byte is enough to satisfy a read, and no timer runs between bytes.
    EXPECT_EQ(attributes.c_cc[VMIN], 1);
    EXPECT_EQ(attributes.c_cc[VTIME], 0);
}

// --- On a pseudo-terminal pair -------------------------------------------------------------

LineSettings settings_of(uint16_t divisor, int data_bits, Parity parity, int stop_bits)
{
    LineSettings settings;
    settings.divisor = divisor;
    settings.data_bits = data_bits;
    settings.parity = parity;
    settings.stop_bits = stop_bits;
    return settings;
}

class TtyLineOnPty : public testing::Test {
protected:
    std::unique_ptr<TtyLine> open_line(const std::string &path)
    {
        // The second argument is the prefix of the line's reports, which the tests below match in
        // full.
        Result<std::unique_ptr<TtyLine>> opened =
            TtyLine::open(path, "COM1=" + path, log.reporter());
        EXPECT_TRUE(opened.ok()) << opened.error();
        return opened.ok() ? std::move(opened.value()) : nullptr;
    }

    // Sends every byte, each when the line takes one, as the UART would.
    void send_paced(SerialLine &line, const std::vector<uint8_t> &bytes)
    {
        for (uint8_t byte : bytes) {
            // The byte is transmitted even when the thousand tries run out, so a stalled line ends
            // in the caller's failed comparison and not in an endless loop.
            for (int round = 0; round < 1000 && !line.can_transmit(time.step()); ++round)
                ::usleep(100);
            line.transmit(byte, time.now);
        }
    }

    PtyPair pty;
    // The line's reporter writes here. The lines are locals of the tests, so they are gone before
    // the fixture's log is.
    ReportLog log;
    TestTime time;
};

// A pseudo-terminal keeps the stop bits and the parity kind, but always reports eight data
// bits and no parity bit (the kernel's pty driver forces CS8 and clears PARENB).
constexpr tcflag_t pty_kept_format = CSTOPB | PARODD | CMSPAR;

struct AppliedCase {
    LineSettings settings;
    uint32_t rate;
    // True when the rate is set as a number, as 1986 is, and false when a termios constant serves,
    // as for 4800.
    bool arbitrary;
    // The whole format that was asked for; the test masks it down to the bits a pseudo-terminal
    // keeps.
    tcflag_t format;
};

class AppliesTheProgrammedLine : public TtyLineOnPty,
                                 public testing::WithParamInterface<AppliedCase> {};

TEST_P(AppliesTheProgrammedLine, RateAndFormatAsThePairHasThem)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    line->configure(GetParam().settings);
    const termios attributes = pty.attributes();
    EXPECT_EQ(attributes.c_cflag & pty_kept_format, GetParam().format & pty_kept_format);
    // CRTSCTS is in the mask but not in the expected value, so hardware flow control has to be
    // off.
    EXPECT_EQ(attributes.c_cflag & (CREAD | CLOCAL | CRTSCTS), tcflag_t{CREAD | CLOCAL});
    EXPECT_EQ(attributes.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(attributes.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(attributes.c_oflag & OPOST, 0u);
    // Asking the master gives the settings of the slave, so this is what the kernel stored and not
    // what the line believes it set.
    const std::optional<TtyRate> rate = read_tty_rate(pty.master());
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->output, GetParam().rate);
    EXPECT_EQ(rate->arbitrary, GetParam().arbitrary);
}

// Divisors 58 and 16 give 1986 and 7200, which go the way of arbitrary rates; the other three have
// constants.
INSTANTIATE_TEST_SUITE_P(
    Settings, AppliesTheProgrammedLine,
    testing::Values(
        AppliedCase{settings_of(24, 8, Parity::none, 1), 4800, false, CS8},
        AppliedCase{settings_of(96, 7, Parity::even, 2), 1200, false, CS7 | PARENB | CSTOPB},
        AppliedCase{settings_of(1, 8, Parity::odd, 1), 115200, false, CS8 | PARENB | PARODD},
        AppliedCase{settings_of(58, 8, Parity::none, 1), 1986, true, CS8},
        AppliedCase{settings_of(16, 6, Parity::mark, 2), 7200, true,
                    CS6 | PARENB | PARODD | CMSPAR | CSTOPB}),
    cases_named_by([](const AppliedCase &c) {
        // The first case is named 4800_8N1 and the last 7200_6M2.
        return std::to_string(c.rate) + "_" +
               format_name(c.settings.data_bits, c.settings.parity, c.settings.stop_bits);
    }));

TEST_F(TtyLineOnPty, ChangesFromAnArbitraryRateBackToAStandardOne)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    // The arbitrary rate goes first, because its mark in the settings must be gone after the
    // second call; otherwise cfgetospeed would not give B4800 at the end.
    line->configure(settings_of(58, 8, Parity::none, 1));
    line->configure(settings_of(24, 8, Parity::none, 1));
    const std::optional<TtyRate> rate = read_tty_rate(pty.master());
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->output, 4800u);
    EXPECT_FALSE(rate->arbitrary);
    const termios attributes = pty.attributes();
    EXPECT_EQ(cfgetospeed(&attributes), B4800);
}

TEST_F(TtyLineOnPty, PassesAllByteValuesBothWaysUnchanged)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    line->configure(settings_of(1, 8, Parity::none, 1));
    const std::vector<uint8_t> bytes = all_byte_values();

    // The values include 0x03, 0x0D, 0x11 and 0x13, which a terminal that is not raw would act on
    // or change.
    pty.write_all(bytes);
    EXPECT_EQ(test::receive_up_to(*line, bytes.size(), time), bytes);

    send_paced(*line, bytes);
    EXPECT_EQ(pty.read_up_to(bytes.size()), bytes);

    // Nothing more either way.
    EXPECT_TRUE(pty.read_up_to(1, 20ms).empty());
    EXPECT_FALSE(line->receive(time.step()));
    EXPECT_TRUE(log.messages.empty());
}

// A burst of several read chunks at once: every byte comes out once and in order.
TEST_F(TtyLineOnPty, TakesABurstOfSeveralChunksInOrder)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    std::vector<uint8_t> bytes(4 * StreamLine::read_chunk + 37);
    for (size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = static_cast<uint8_t>(index * 13 + index / 256);
    pty.write_all(bytes);
    EXPECT_EQ(test::receive_up_to(*line, bytes.size(), time), bytes);
    EXPECT_FALSE(line->receive(time.step()));
}

// The kernel keeps no count of what a pseudo-terminal's peer has not read: asked for its
// output queue, the slave answers 0 with bytes waiting for the peer. The line finds that
// queue empty without asking; were it ever counted, this fails.
TEST_F(TtyLineOnPty, APseudoTerminalsOutputQueueIsAlwaysAnsweredEmpty)
{
    Fd slave(::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(slave.valid()) << errno_text(errno);
    termios attributes{};
    ASSERT_EQ(::tcgetattr(slave.get(), &attributes), 0);
    make_raw_line(attributes);
    ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &attributes), 0);
    const std::vector<uint8_t> bytes(100, 'x');
    ASSERT_EQ(::write(slave.get(), bytes.data(), bytes.size()), 100);
    int waiting = 0;
    for (int round = 0; round < 2000 && waiting < 100; ++round) {
        ::usleep(1000);
        ASSERT_EQ(::ioctl(pty.master(), FIONREAD, &waiting), 0);
    }
    ASSERT_EQ(waiting, 100) << "the peer has them to read";
    int queued = -1;
    ASSERT_EQ(::ioctl(slave.get(), TIOCOUTQ, &queued), 0) << errno_text(errno);
    EXPECT_EQ(queued, 0);
}

TEST_F(TtyLineOnPty, KeepsBytesThePeerDoesNotTakeYetAndNeverDropsOne)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    // More than a pseudo-terminal holds, sent without waiting: the rest waits in the line.
    std::vector<uint8_t> bytes(100000);
    // Neighbouring bytes differ by 7 modulo 256, so a byte that is lost or out of place shows in
    // the comparison.
    for (size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = static_cast<uint8_t>(index * 7);
    // can_transmit is deliberately not asked here: the line has to keep bytes it is handed while
    // the device is full.
    for (uint8_t byte : bytes)
        line->transmit(byte, time.step(1us));
    // Bytes that still wait in the line make it refuse more, which is how the sender learns to
    // pause.
    EXPECT_FALSE(line->can_transmit(time.step()));

    std::vector<uint8_t> arrived;
    for (int round = 0; round < 5000 && arrived.size() < bytes.size(); ++round) {
        // Reading makes room in the pseudo-terminal, and the can_transmit call below fills it
        // again from the line. The two have to alternate, or the transfer stops when the kernel's
        // room is used up.
        const std::vector<uint8_t> chunk = pty.read_up_to(bytes.size() - arrived.size(), 1ms);
        arrived.insert(arrived.end(), chunk.begin(), chunk.end());
        line->can_transmit(time.step());  // offers what waits again
    }
    EXPECT_EQ(arrived.size(), bytes.size());
    EXPECT_TRUE(arrived == bytes);
    EXPECT_TRUE(line->can_transmit(time.step()));
}

TEST_F(TtyLineOnPty, WaitsOnTheDescriptorUntilBytesAreQueued)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    // With nothing received yet, the descriptor is what wakes the machine and there is no
    // deadline.
    WaitHint hint = line->wait_hint(time.now);
    EXPECT_GE(hint.fd, 0);
    EXPECT_EQ(hint.deadline, never);

    pty.write_all({1, 2, 3});
    ASSERT_EQ(test::receive_up_to(*line, 1, time), std::vector<uint8_t>{1});
    // Bytes the line has already read no longer make the descriptor readable. Waiting on it alone
    // could leave them lying, so the deadline has to be the present.
    hint = line->wait_hint(time.now);
    EXPECT_EQ(hint.deadline, time.now);  // two more are ready
}

TEST_F(TtyLineOnPty, LoopsRtsToCtsAndDtrToDsrAndDcdOnAThreeWireLine)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    // A pseudo-terminal has no modem lines, so the inputs checked below come from the line's own
    // outputs.
    EXPECT_FALSE(line->has_modem_lines());
    EXPECT_EQ(line->modem_inputs(time.step()), ModemInputs{});
    // One output is on at a time, so crossed wires would show: DTR raises DSR and DCD, RTS raises
    // CTS, and RI stays off.
    line->set_modem_outputs(ModemOutputs{.dtr = true, .rts = false});
    EXPECT_EQ(line->modem_inputs(time.step()),
              (ModemInputs{.cts = false, .dsr = true, .ri = false, .dcd = true}));
    line->set_modem_outputs(ModemOutputs{.dtr = false, .rts = true});
    EXPECT_EQ(line->modem_inputs(time.step()),
              (ModemInputs{.cts = true, .dsr = false, .ri = false, .dcd = false}));
    EXPECT_TRUE(log.messages.empty());  // a line without modem lines is normal
}

// A link the test makes to a line, removed with it.
class TestLink {
public:
    // The process id and the counter keep the names of parallel runs and of several links in one
    // run apart. A leftover of the same name is removed first, since create_symlink fails on an
    // existing path.
    explicit TestLink(const std::string &target)
        : m_path(std::filesystem::temp_directory_path() /
                 ("line_link_" + std::to_string(::getpid()) + "_" + std::to_string(++s_count)))
    {
        std::filesystem::remove(m_path);
        std::filesystem::create_symlink(target, m_path);
    }
    // Removes the link itself and not the device it points to.
    ~TestLink() { std::filesystem::remove(m_path); }
    // The link made anew, to `target`.
    void make_anew(const std::string &target)
    {
        std::filesystem::remove(m_path);
        std::filesystem::create_symlink(target, m_path);
    }
    std::string path() const { return m_path.string(); }

private:
    static inline int s_count = 0;
    std::filesystem::path m_path;
};

TEST_F(TtyLineOnPty, ReportsALostLineOnceAndWaitsForTheRetryWithoutSpinning)
{
    // The line is opened through a link because a pseudo-terminal named directly is given up for
    // good and would have no retry to wait for.
    TestLink link(pty.slave_path());
    auto line = open_line(link.path());
    ASSERT_TRUE(line);
    // With both outputs on, the loop would show CTS, DSR and DCD, so inputs that are all off below
    // are due to the loss.
    line->set_modem_outputs(ModemOutputs{.dtr = true, .rts = true});
    pty.close_master();

    // The loss is met by the first calls; the many that follow must not report it again.
    for (int round = 0; round < 100; ++round)
        EXPECT_FALSE(line->receive(time.step()));
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_TRUE(log.messages[0].starts_with("COM1=" + link.path() + ": line lost ("));
    EXPECT_TRUE(log.messages[0].ends_with("); retrying"));
    EXPECT_FALSE(line->line_up());
    EXPECT_EQ(line->modem_inputs(time.now), ModemInputs{});
    EXPECT_FALSE(line->can_transmit(time.now));

    // Nothing to wait on but the next attempt, about a second after the loss.
    const WaitHint hint = line->wait_hint(time.now);
    EXPECT_EQ(hint.fd, -1);
    // The hundred calls above moved the time on, so a deadline counted from the loss is now
    // somewhat less than a second away.
    EXPECT_GT(hint.deadline, time.now + 800ms);
    EXPECT_LE(hint.deadline, time.now + 1s);

    // The pair is gone for good: each attempt fails quietly.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A whole second carries the time past the deadline, so each round meets an attempt that
        // is due.
        time.step(1s);
        EXPECT_FALSE(line->receive(time.now));
        EXPECT_FALSE(line->can_transmit(time.now));
    }
    EXPECT_EQ(log.messages.size(), 1u);
    // A failed attempt has to set a new deadline ahead; one left in the past would keep the
    // machine from sleeping.
    EXPECT_GT(line->wait_hint(time.now).deadline, time.now);
}

// A device that comes back under the same name (an adapter plugged in again): here a link the
// test moves from the first pair's slave to a second pair's.
TEST_F(TtyLineOnPty, ReopensTheDeviceWhenItIsBackWithTheSettingsReapplied)
{
    const std::filesystem::path link =
        std::filesystem::temp_directory_path() / ("line_test_" + std::to_string(::getpid()));
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty.slave_path(), link);
    auto line = open_line(link);
    ASSERT_TRUE(line);
    // Odd parity and two stop bits are settings a pseudo-terminal keeps, so they can be looked for
    // on the second pair.
    line->configure(settings_of(24, 7, Parity::odd, 2));
    pty.close_master();
    EXPECT_FALSE(line->receive(time.step()));
    ASSERT_EQ(log.messages.size(), 1u);

    PtyPair second;
    // Replacing the link gives it a new stamp, without which a pseudo-terminal behind it would not
    // be accepted as the same line.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(second.slave_path(), link);
    EXPECT_FALSE(line->can_transmit(time.step(500ms)));  // not yet time to try
    // Together with the 500 ms before, this makes 1.1 seconds since the loss, just past the
    // one-second retry.
    time.step(600ms);
    EXPECT_TRUE(line->can_transmit(time.now));
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[1], "COM1=" + link.string() + ": line back");

    // The test has not called configure again, so 4800 baud and the format on the new pair were
    // set by the line as it reopened.
    const std::optional<TtyRate> rate = read_tty_rate(second.master());
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->output, 4800u);
    EXPECT_EQ(second.attributes().c_cflag & pty_kept_format, tcflag_t{PARODD | CSTOPB});
    EXPECT_EQ(second.attributes().c_lflag & (ICANON | ECHO), 0u);
    second.write_all({0x55});
    EXPECT_EQ(test::receive_up_to(*line, 1, time), std::vector<uint8_t>{0x55});
    std::filesystem::remove(link);
}

TEST_F(TtyLineOnPty, RefusesASecondOpenWhileTheFirstHoldsTheDevice)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    // Both opens come from this one process: the claim on the device goes with the open line and
    // not with the program.
    const Result<std::unique_ptr<TtyLine>> second = TtyLine::open(pty.slave_path(), "COM2", {});
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().starts_with("held by another program")) << second.error();

    // Destroying the line has to give up its claim, or the next open would be refused too.
    line.reset();
    EXPECT_TRUE(TtyLine::open(pty.slave_path(), "COM2", {}).ok());
}

// --- Never someone else's terminal ----------------------------------------------------------

// Whether another program could take the line now: no lock on it, not in exclusive use.
bool free_to_take(const std::string &path)
{
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal, and
    // O_NONBLOCK keeps the open from waiting for a carrier.
    const Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    int exclusive = 1;
    // Exclusive use makes the open fail for an ordinary user but not for root, so the flag is also
    // asked for. A failed open or query counts as taken.
    if (!fd.valid() || ::ioctl(fd.get(), TIOCGEXCL, &exclusive) != 0 || exclusive != 0)
        return false;
    // The trial lock does not wait and is dropped again, so asking leaves the terminal as it was.
    const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    ::flock(fd.get(), LOCK_UN);
    return !locked;
}

// A new pair that the kernel gave the number of `path` again, kept among `made` (pairs made
// on the way are kept open too, so that each new one gets another number); none when the
// number went elsewhere.
PtyPair *pair_with_number_of(const std::string &path, std::vector<std::unique_ptr<PtyPair>> &made)
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        // `made` owns the pairs. They are held by pointer, so the one returned stays where it is
        // when the vector grows, and lives as long as its entry.
        made.push_back(std::make_unique<PtyPair>());
        if (made.back()->slave_path() == path)
            return made.back().get();
    }
    return nullptr;
}

struct ReusedNumberCase {
    const char *what;
    // Selects the name the line is opened by: the link's path or the slave's own.
    bool behind_a_link;
    // The end of the loss report, which tells a line that is given up from one that is retried.
    const char *news_end;
};

class ReusedPtyNumber : public TtyLineOnPty,
                        public testing::WithParamInterface<ReusedNumberCase> {};

// The far end closes; an unrelated terminal gets the same number and its user types. The line
// must neither set that terminal up nor read what was typed.
TEST_P(ReusedPtyNumber, IsNeitherSetUpNorRead)
{
    const std::string number = pty.slave_path();
    // Made in both cases but used in one. It is not touched afterwards, so it leads to the new
    // terminal with its old stamp, and each retry has to turn that down.
    TestLink link(number);
    auto line = open_line(GetParam().behind_a_link ? link.path() : number);
    ASSERT_TRUE(line);
    line->configure(settings_of(24, 8, Parity::none, 1));
    pty.close_master();
    EXPECT_FALSE(line->receive(time.step()));
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_TRUE(log.messages[0].ends_with(GetParam().news_end)) << log.messages[0];

    std::vector<std::unique_ptr<PtyPair>> made;
    // The new owner of the number. Which number a new pair gets is up to the kernel, so the test
    // is skipped when this one is not handed out again.
    PtyPair *other = pair_with_number_of(number, made);
    if (!other)
        GTEST_SKIP() << "the kernel gave " << number << " to no new pair";
    termios cooked = other->attributes();
    // Setting the line up raw would clear these two flags, so finding them still set at the end
    // shows that the terminal was left alone.
    cooked.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(::tcsetattr(other->master(), TCSANOW, &cooked), 0);
    // What is written to the master arrives at the slave as if it had been typed there.
    other->write_all({'s', 'e', 'c', 'r', 'e', 't', '\n'});

    for (int second = 0; second < 5; ++second) {
        // Longer than the retry interval, so a line that still retries has an attempt due in each
        // of the five rounds.
        time.step(1100ms);
        EXPECT_FALSE(line->receive(time.now));
        EXPECT_FALSE(line->can_transmit(time.now));
    }
    EXPECT_EQ(log.messages.size(), 1u) << "no line back";
    EXPECT_EQ(other->attributes().c_lflag & (ICANON | ECHO), tcflag_t{ICANON | ECHO});
    EXPECT_TRUE(free_to_take(number));
    const Fd reader(::open(number.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    char typed[16] = {};
    // Six letters and the newline make seven. In canonical mode the newline completes the line and
    // so lets the read have it.
    EXPECT_EQ(::read(reader.get(), typed, sizeof typed), 7) << "what was typed is still there";
    EXPECT_EQ(std::string(typed, 6), "secret");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReusedPtyNumber,
    testing::Values(ReusedNumberCase{"named directly", false,
                                     "); not reopened: a pseudo-terminal's number may go to "
                                     "another terminal"},
                    ReusedNumberCase{"behind a link left as it was", true, "); retrying"}),
    cases_named_by([](const ReusedNumberCase &c) { return c.what; }));

TEST_F(TtyLineOnPty, NeverWaitsForADirectlyNamedPseudoTerminalToComeBack)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    pty.close_master();
    EXPECT_FALSE(line->receive(time.step()));
    // No descriptor and no deadline: the line asks for no further wake-up, since this device
    // cannot come back as itself.
    const WaitHint hint = line->wait_hint(time.now);
    EXPECT_EQ(hint.fd, -1);
    EXPECT_EQ(hint.deadline, never);
}

TEST_F(TtyLineOnPty, RefusesATerminalThatIsAProcesssControllingTerminalNamingIt)
{
    const termios before = pty.attributes();
    test::TerminalOwner owner(pty.slave_path(), "login-shell");
    const Result<std::unique_ptr<TtyLine>> opened = TtyLine::open(pty.slave_path(), "COM1", {});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "in use as the terminal of process " + std::to_string(owner.pid()) +
                                  " (login-shell)");
    // The refusal has to come before anything is written or set, so the master sees no byte and
    // the flags stay as they were.
    EXPECT_TRUE(pty.read_up_to(1, 50ms).empty()) << "no byte reached it";
    EXPECT_EQ(pty.attributes().c_lflag, before.c_lflag);
    EXPECT_EQ(pty.attributes().c_iflag, before.c_iflag);
}

// As root the open itself would succeed: the flag is asked for first, and left as it was.
TEST_F(TtyLineOnPty, RespectsAnotherHoldersExclusiveUseAndLeavesItSet)
{
    const Fd holder(::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(holder.valid());
    // The flag belongs to the terminal and not to this descriptor, so it meets whoever opens the
    // slave next.
    ASSERT_EQ(::ioctl(holder.get(), TIOCEXCL), 0);
    const termios before = pty.attributes();

    const Result<std::unique_ptr<TtyLine>> opened = TtyLine::open(pty.slave_path(), "COM1", {});
    ASSERT_FALSE(opened.ok());
    // Here the holder is the test itself and no process is named; with another process below, its
    // number and name follow.
    EXPECT_EQ(opened.error(), "held by another program (in exclusive use)");
    // The refused open must have left nothing to restore: running the exit path may not clear a
    // flag that someone else set.
    restore_all();
    int exclusive = 0;
    ASSERT_EQ(::ioctl(holder.get(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    EXPECT_EQ(pty.attributes().c_lflag, before.c_lflag);

    {  // another program holds it: named
        test::TerminalOwner other(pty.slave_path(), "other-tool", test::Holding::exclusive_use);
        EXPECT_EQ(TtyLine::open(pty.slave_path(), "COM1", {}).error(),
                  "held by another program (in exclusive use); process " +
                      std::to_string(other.pid()) + " (other-tool) has it open");
    }
    // Frees the terminal while `holder` stays open, so the same descriptor can watch the line set
    // the flag and clear it again.
    ASSERT_EQ(::ioctl(holder.get(), TIOCNXCL), 0);
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    ASSERT_EQ(::ioctl(holder.get(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "taken for this program alone";
    line.reset();
    ASSERT_EQ(::ioctl(holder.get(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "its own flag cleared";
}

// Compares the four flag words and the output speed; the control characters are not looked at.
void expect_same_settings(const termios &actual, const termios &expected)
{
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cflag, expected.c_cflag);
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(cfgetospeed(&actual), cfgetospeed(&expected));
}

TEST_F(TtyLineOnPty, PutsTheDevicesSettingsBackWhenDestroyed)
{
    termios original = pty.attributes();
    // The starting point differs from what the line will set, 115200 baud, so a restore that does
    // nothing cannot pass.
    cfsetispeed(&original, B9600);
    cfsetospeed(&original, B9600);
    // The character size is a field of two bits and not a flag, so it is emptied before CS7 goes
    // in.
    original.c_cflag = (original.c_cflag & ~CSIZE) | CS7 | PARENB;
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &original), 0);
    // Read back because a pseudo-terminal does not keep all of it: it forces CS8 and clears
    // PARENB. The restored state is compared with what the kernel really stored.
    original = pty.attributes();

    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    line->configure(settings_of(1, 8, Parity::none, 2));
    // Shows that the line did change the terminal; without a change the comparison at the end
    // would prove nothing.
    ASSERT_NE(pty.attributes().c_lflag, original.c_lflag);
    line.reset();

    expect_same_settings(pty.attributes(), original);
}

TEST_F(TtyLineOnPty, PutsAnArbitraryRateBackExactly)
{
    // 31250 has no termios constant, so restoring it takes the number itself and not just a saved
    // speed code.
    ASSERT_TRUE(set_arbitrary_tty_rate(pty.master(), 31250));
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    line->configure(settings_of(24, 8, Parity::none, 1));
    ASSERT_EQ(read_tty_rate(pty.master())->output, 4800u);
    line.reset();

    const std::optional<TtyRate> rate = read_tty_rate(pty.master());
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->output, 31250u);
    EXPECT_TRUE(rate->arbitrary);
}

TEST_F(TtyLineOnPty, PutsTheSettingsBackOnTheExitPath)
{
    const termios original = pty.attributes();
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    line->configure(settings_of(96, 8, Parity::none, 1));
    // The line is still alive here, so putting the settings back must not depend on its
    // destructor, which a fatal signal would not run.
    restore_all();  // what exit, a break request or a fatal signal runs
    expect_same_settings(pty.attributes(), original);
}

// Sees every open of the nodes it watches (inotify reports an open of a device node too),
// without opening any of them itself.
class OpenWatch {
public:
    OpenWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    void watch(const std::string &path)
    {
        if (::inotify_add_watch(m_fd.get(), path.c_str(), IN_OPEN | IN_DONT_FOLLOW) < 0)
            ADD_FAILURE() << "cannot watch " << path << ": " << errno_text(errno);
    }
    bool saw_an_open() const
    {
        alignas(inotify_event) char events[4096];
        return ::read(m_fd.get(), events, sizeof events) > 0;
    }

private:
    Fd m_fd;
};

struct OpenFailureCase {
    const char *what;
    std::string path;
    std::string reason;
    std::string watched;  // the node behind the name, watched for an open
};

// A node of the test's own for the system device `device` (the same kind and numbers), so that
// a watch for an open sees this test's opens only, not every other process's opens of
// /dev/null; the system device itself where the test may not make nodes.
std::string own_node(const std::filesystem::path &folder, const std::string &device)
{
    struct stat node {};
    const std::string own = (folder / std::filesystem::path(device).filename()).string();
    if (::stat(device.c_str(), &node) == 0 &&
        ::mknod(own.c_str(), (node.st_mode & S_IFMT) | 0600, node.st_rdev) == 0)
        return own;
    return device;
}

// Everything that is not a terminal line is refused before it is opened, with its kind named,
// whatever name or link leads to it.
TEST(TtyLineOpen, RefusesWhatIsNotATerminalLineWithoutOpeningItAndNamesItsKind)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("line_test_nodes_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "folder");
    const std::string file = (folder / "file").string();
    const std::string fifo = (folder / "fifo").string();
    const std::string socket_path = (folder / "socket").string();
    std::ofstream(file) << "not a line";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Fd fifo_reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const Fd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string null = own_node(folder, "/dev/null");
    const std::string urandom = own_node(folder, "/dev/urandom");
    const std::string zero = own_node(folder, "/dev/zero");
    const std::string ptmx = own_node(folder, "/dev/ptmx");
    std::filesystem::create_symlink(zero, folder / "zero-link");
    std::filesystem::create_symlink(ptmx, folder / "ptmx-link");
    const std::string not_a_line = "not a serial line: ";
    const std::string multiplexer =
        "the pseudo-terminal multiplexer: it makes a new terminal that nobody holds";
    std::vector<OpenFailureCase> cases{
        {"missing", "/dev/no-such-line", "No such file or directory", ""},
        {"a file", file, not_a_line + "a regular file", file},
        {"a directory", (folder / "folder").string(), not_a_line + "a directory",
         (folder / "folder").string()},
        {"a FIFO with a reader", fifo, not_a_line + "a FIFO", fifo},
        {"a socket", socket_path, not_a_line + "a socket", ""},
        {"/dev/null", null, not_a_line + "a character device of another kind (null)", null},
        {"/dev/urandom", urandom, not_a_line + "a character device of another kind (urandom)",
         urandom},
        {"a link to /dev/zero", (folder / "zero-link").string(),
         not_a_line + "a character device of another kind (zero)", zero},
        {"/dev/ptmx", ptmx, multiplexer, ptmx},
        {"a link to /dev/ptmx", (folder / "ptmx-link").string(), multiplexer, ptmx},
    };
    // Known by its numbers, whatever path leads to it (not watched: other processes open it).
    if (std::filesystem::exists("/dev/pts/ptmx"))
        cases.push_back({"devpts's own", "/dev/pts/../pts/ptmx", multiplexer, ""});
    if (std::filesystem::is_block_file("/dev/loop0")) {
        const std::string loop = own_node(folder, "/dev/loop0");
        cases.push_back({"a block device", loop, not_a_line + "a block device", loop});
    }
    for (const OpenFailureCase &failure : cases) {
        OpenWatch opens;
        if (!failure.watched.empty())
            opens.watch(failure.watched);
        const Result<std::unique_ptr<TtyLine>> opened = TtyLine::open(failure.path, "COM1", {});
        ASSERT_FALSE(opened.ok()) << failure.what;
        EXPECT_EQ(opened.error(), failure.reason) << failure.what;
        EXPECT_FALSE(opens.saw_an_open()) << failure.what << ": opened before it was refused";
    }
    std::filesystem::remove_all(folder);
}

// A line that gathers its writes holds what the UART transmits until the machine flushes it,
// then hands it all over, in order; the gathered bytes do not hold the line meanwhile, up to
// the few milliseconds' worth the host's queue may hold (at 4800 baud, more than five).
TEST_F(TtyLineOnPty, GatheredBytesGoOutAtTheFlushInOrder)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    line->configure(settings_of(24, 8, Parity::none, 1));
    // Without this call transmitted bytes go to the device with no flush, as in the tests above.
    line->gather_writes();
    // A character of ten bits takes about 2.1 ms at 4800 baud, so these five make some 10 ms and
    // stay within what may be gathered.
    const std::vector<uint8_t> bytes{1, 2, 3, 4, 5};
    for (uint8_t byte : bytes) {
        ASSERT_TRUE(line->can_transmit(time.step()));
        line->transmit(byte, time.now);
    }
    EXPECT_TRUE(pty.read_up_to(1, 20ms).empty()) << "nothing before the flush";
    line->flush();
    EXPECT_EQ(pty.read_up_to(bytes.size()), bytes);
}

// Gathered bytes past what the host's queue may hold (twelve at 4800 baud) go to the device at
// once rather than hold the line until a flush that a machine catching up makes late.
TEST_F(TtyLineOnPty, GatheredBytesPastTheQueueAllowanceGoOutAtOnce)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    line->configure(settings_of(24, 8, Parity::none, 1));
    line->gather_writes();
    const std::vector<uint8_t> bytes = test::all_byte_values();
    for (uint8_t byte : bytes) {
        // Asked before each byte: the line has to stay ready although no flush comes during the
        // whole loop.
        ASSERT_TRUE(line->can_transmit(time.step())) << "byte " << int(byte);
        line->transmit(byte, time.now);
    }
    std::vector<uint8_t> arrived = pty.read_up_to(bytes.size(), 100ms);
    // At most twelve bytes may still be held back, so of 256 at least 244 have to be there.
    EXPECT_GE(arrived.size(), bytes.size() - 12) << "before the flush";
    line->flush();
    const std::vector<uint8_t> rest = pty.read_up_to(bytes.size() - arrived.size());
    // The two parts are joined in the order they came, so the comparison also finds a byte that is
    // repeated, lost or moved where the flush took over.
    arrived.insert(arrived.end(), rest.begin(), rest.end());
    EXPECT_EQ(arrived, bytes);
}

// Received bytes that stream in are gathered: after a byte that came within two character
// times of the one before, the line is not watched, and is read only when the next of them (as
// many as come within 5 ms, or none on a line too slow for two) are due, a margin later, at a
// deadline in the host's time. The bytes of a planned read are timed on the stream's beat, not
// at the read. A byte after a pause is read at once, and so is the next byte once a planned
// read has found fewer than planned.
struct GatherCase {
    uint16_t divisor;
    int count;  // bytes per planned read; 0: none gathered
    Nanos margin;
};

class TtyLineGathers : public TtyLineOnPty, public testing::WithParamInterface<GatherCase> {
protected:
    // The pseudo-terminal hands the bytes over in the host's time.
    void arrive(const std::vector<uint8_t> &bytes)
    {
        pty.write_all(bytes);
        ::usleep(20000);
    }
    // Reads what the line has at `now`, one byte after another, with their times.
    std::vector<ReceivedByte> read_at(SerialLine &line, Nanos now, Nanos character)
    {
        std::vector<ReceivedByte> read;
        while (std::optional<ReceivedByte> byte = line.receive_timed(now, character))
            read.push_back(*byte);
        return read;
    }
};

TEST_P(TtyLineGathers, AStreamIsReadOnItsBeatAfterOneByteThatCameAlone)
{
    auto line = open_line(pty.slave_path());
    ASSERT_TRUE(line);
    const LineSettings settings = settings_of(GetParam().divisor, 8, Parity::none, 1);
    line->configure(settings);
    const Nanos character = character_time(settings);
    const int count = GetParam().count;

    arrive({1});
    const Nanos alone = time.step(1s);
    line->after_idle_wait(true, alone);
    ASSERT_EQ(read_at(*line, alone, character).size(), 1u);
    const WaitHint after_alone = line->wait_hint(alone);
    EXPECT_GE(after_alone.fd, 0) << "a byte after a pause: the next one is read as it comes";
    EXPECT_FALSE(after_alone.in_host_time);

    arrive({2});
    const Nanos streaming = alone + character;
    line->after_idle_wait(true, streaming);
    ASSERT_EQ(read_at(*line, streaming, character).size(), 1u);
    const WaitHint gathering = line->wait_hint(streaming);
    if (count == 0) {
        EXPECT_GE(gathering.fd, 0) << "too slow to gather: watched";
        EXPECT_FALSE(gathering.in_host_time);
        return;
    }
    EXPECT_LT(gathering.fd, 0) << "not watched while the stream gathers";
    EXPECT_EQ(gathering.deadline, streaming + count * character + GetParam().margin);
    EXPECT_TRUE(gathering.in_host_time);

    arrive(std::vector<uint8_t>(static_cast<size_t>(count), 3));
    EXPECT_TRUE(read_at(*line, gathering.deadline - 1us, character).empty())
        << "not read before its time";
    const std::vector<ReceivedByte> planned = read_at(*line, gathering.deadline, character);
    ASSERT_EQ(planned.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(planned[static_cast<size_t>(i)].at, streaming + (i + 1) * character)
            << "byte " << i << " on the beat";
        EXPECT_EQ(planned[static_cast<size_t>(i)].not_after, planned[static_cast<size_t>(i)].at);
    }
    const WaitHint next = line->wait_hint(gathering.deadline);
    EXPECT_LT(next.fd, 0);
    EXPECT_EQ(next.deadline, streaming + 2 * count * character + GetParam().margin);

    arrive({4});
    ASSERT_EQ(read_at(*line, next.deadline, character).size(), 1u);
    const WaitHint ended = line->wait_hint(next.deadline);
    EXPECT_GE(ended.fd, 0) << "fewer than planned: watched again";
    EXPECT_FALSE(ended.in_host_time);
}

INSTANTIATE_TEST_SUITE_P(Rates, TtyLineGathers,
                         testing::Values(GatherCase{24, 3, 1500us}, GatherCase{12, 5, 781249ns},
                                         GatherCase{1, 58, 65103ns}, GatherCase{96, 0, 0ns}),
                         cases_named_by([](const GatherCase &c) {
                             return std::to_string(115200 / c.divisor) + "_baud";
                         }));

// Bytes read together that a wire could have brought since the descriptor was last found
// drained came no later than their latest times, whatever the bytes before them had due. More
// than that (a burst from the peer) keep to the programmed rate, also past the first chunk.
TEST_F(TtyLineOnPty, BytesFasterThanTheWireKeepToTheProgrammedRate)
{
    struct Case {
        size_t bytes;
        int characters_since_drained;
        bool on_the_wire;
    };
    const LineSettings settings = settings_of(24, 8, Parity::none, 1);
    const Nanos character = character_time(settings);
    const Case cases[] = {{2, 3, true}, {10, 1, false}, {StreamLine::read_chunk + 8, 100, false}};
    for (const Case &c : cases) {
        PtyPair peer;
        auto line = open_line(peer.slave_path());
        ASSERT_TRUE(line);
        line->configure(settings);
        const Nanos drained = time.step(1s);
        line->after_idle_wait(false, drained);
        peer.write_all(std::vector<uint8_t>(c.bytes, 7));
        ::usleep(20000);
        const Nanos read = drained + c.characters_since_drained * character;
        line->after_idle_wait(true, read);
        size_t taken = 0;
        while (std::optional<ReceivedByte> byte = line->receive_timed(read, character)) {
            EXPECT_GE(byte->at, drained);
            EXPECT_LE(byte->at, read);
            EXPECT_EQ(byte->not_after == byte->at, c.on_the_wire) << c.bytes << " bytes";
            EXPECT_EQ(byte->not_after == never, !c.on_the_wire) << c.bytes << " bytes";
            ++taken;
        }
        EXPECT_EQ(taken, c.bytes);
    }
}

}  // namespace
}  // namespace pc::host
