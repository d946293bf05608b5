// The line trace's writer on a virtual clock: each event's line, the header, which bytes share
// a line, time order, when the text is written, and a file that cannot be written.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim_machine.h"
#include "platform/trace/trace_writer.h"
#include "support/trace_file.h"

namespace {

namespace fs = std::filesystem;
using pc::LineSettings;
using pc::Nanos;
using pc::Parity;
using pc::TraceDirection;
using pc::TraceWriter;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using test_support::read_trace;
using test_support::trace_text_lines;

// Short names for the two directions; the file shows sent as > and received as <.
constexpr TraceDirection sent = TraceDirection::sent;
constexpr TraceDirection received = TraceDirection::received;
constexpr Nanos ct = milliseconds(1);  // the character time the tests give their bytes

// 2026-12-20 08:00:00.25 UTC
const std::chrono::system_clock::time_point wall_start =
    std::chrono::system_clock::from_time_t(1797753600) + milliseconds(250);

// Gives each test its own trace file and a clock that moves only when the test advances it. The
// writer is opened by the first call of trace(), so a test can set the time zone beforehand.
class TraceWriterTest : public ::testing::Test {
protected:
    TraceWriterTest()
        : m_path(fs::temp_directory_path() /
                 ("trace_writer_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
        // The header shows local time, so the zone is set anew for each test; a zone left over
        // from an earlier test would change the expected text.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~TraceWriterTest() override
    {
        // Members are destroyed only after this body has run, so the writer is dropped here,
        // before its file is removed.
        writer.reset();
        std::error_code error;
        // The overload with an error code does not throw, which matters in a destructor and in
        // tests that never create the file.
        fs::remove(m_path, error);
    }

    std::unique_ptr<TraceWriter> open(const std::string &path)
    {
        // The callbacks give a fixed wall time and collect failure texts in the fixture. The
        // second one captures this, so a writer must not outlive the fixture.
        return pc::open_trace(
            path, pc::TraceWriterParts{clock, [] { return wall_start; },
                                       [this](const std::string &name, const std::string &reason) {
                                           reports.push_back(pc::trace_failure_text(name, reason));
                                       },
                                       path});
    }
    TraceWriter &trace()
    {
        // After writer.reset() the next call opens a new writer on the same path, which is how the
        // table tests start each case.
        if (!writer)
            writer = open(m_path.string());
        return *writer;
    }
    // Reads the file from disk, so it shows only what the writer has written out so far, header
    // included; lines() leaves the header out.
    std::vector<std::string> text() const { return trace_text_lines(m_path.string()); }
    std::vector<test_support::TraceLine> lines() const { return read_trace(m_path.string()); }

    pc::sim::SimClock clock;
    std::vector<std::string> reports;
    std::unique_ptr<TraceWriter> writer;
    fs::path m_path;
};

// The divisor divides 115200: 12 gives 9600 baud and 96 gives 1200.
LineSettings format(uint16_t divisor, int data_bits, Parity parity, int stop_bits)
{
    LineSettings settings;
    settings.divisor = divisor;
    settings.data_bits = data_bits;
    settings.parity = parity;
    settings.stop_bits = stop_bits;
    return settings;
}

TEST_F(TraceWriterTest, EachEventIsOneLineAsShown)
{
    struct Case {
        std::function<void(TraceWriter &)> record;
        std::string line;
    };
    const std::string pad13(13 * 3, ' ');
    // A line has room for 16 bytes of three columns each, so one byte is followed by 15 blank
    // cells before its text. Divisor 58 gives 115200 / 58 = 1986.2, shown as 1986, and two stop
    // bits with five data bits are shown as 1.5.
    const Case cases[] = {
        {[](TraceWriter &t) { t.byte(0, sent, 'A', Nanos{0}, ct); },
         "   0.000000 COM1 > 41 " + std::string(15 * 3, ' ') + "|A|"},
        {[](TraceWriter &t) {
             // 00 and 7F lie outside the printable range and appear as dots; 20 and 7E are its two
             // ends and appear as themselves.
             for (uint8_t byte : {0x00, 0x7F, 0x20, 0x7E})
                 t.byte(1, received, byte, Nanos{0}, ct);
         },
         "   0.000000 COM2 < 00 7F 20 7E " + std::string(12 * 3, ' ') + "|.. ~|"},
        {[](TraceWriter &t) { t.settings(0, format(96, 7, Parity::even, 1), Nanos{0}); },
         "   0.000000 COM1 > settings 1200 7E1"},
        {[](TraceWriter &t) { t.settings(2, format(58, 8, Parity::mark, 2), Nanos{0}); },
         "   0.000000 COM3 > settings 1986 8M2"},
        {[](TraceWriter &t) { t.settings(3, format(1, 5, Parity::space, 2), Nanos{0}); },
         "   0.000000 COM4 > settings 115200 5S1.5"},
        {[](TraceWriter &t) { t.settings(0, format(24, 6, Parity::odd, 1), Nanos{0}); },
         "   0.000000 COM1 > settings 4800 6O1"},
        {[](TraceWriter &t) { t.line_break(0, true, Nanos{0}); }, "   0.000000 COM1 > break on"},
        {[](TraceWriter &t) { t.line_break(0, false, Nanos{0}); }, "   0.000000 COM1 > break off"},
        {[](TraceWriter &t) {
             t.modem_outputs(1, {true, false}, Nanos{0});
         },
         "   0.000000 COM2 > DTR on RTS off"},
        {[](TraceWriter &t) {
             // The four inputs are given in the order CTS, DSR, RI, DCD, the order in which the
             // line names them.
             t.modem_inputs(1, {true, false, true, false}, Nanos{0});
         },
         "   0.000000 COM2 < CTS on DSR off RI on DCD off"},
        {[](TraceWriter &t) { t.line_state(0, false, Nanos{0}); }, "   0.000000 COM1 < line lost"},
        {[](TraceWriter &t) { t.line_state(0, true, Nanos{0}); }, "   0.000000 COM1 < line back"},
        {[](TraceWriter &t) { t.program_end(Nanos{0}); }, "   0.000000 all  > program end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        writer.reset();
        c.record(trace());
        // The flush writes the line although no time has passed in which its gap could have
        // closed.
        trace().flush(clock.now());
        const std::vector<std::string> file = text();
        // The header and one event: the new writer has replaced the text of the case before.
        ASSERT_EQ(file.size(), 2u);
        EXPECT_EQ(file[1], c.line);
    }
}

TEST_F(TraceWriterTest, TimesCountFromTheFirstEventToTheMicrosecond)
{
    // This event at 7 ms becomes time zero for the whole file.
    trace().settings(0, format(12, 8, Parity::none, 1), milliseconds(7));
    // 2083 microseconds and 999 nanoseconds after the start are cut off to 0.002083, not rounded
    // up to 0.002084.
    trace().byte(0, sent, 1, milliseconds(7) + microseconds(2083) + Nanos{999}, ct);
    // 12.034567 s less the 7 ms of the first event gives 12.027567.
    trace().byte(0, received, 2, std::chrono::seconds(12) + microseconds(34567), ct);
    trace().flush(clock.now());
    const std::vector<std::string> file = text();
    ASSERT_EQ(file.size(), 4u);
    // The first 19 characters hold the time, the port and the direction; the rest of each line is
    // left to other tests.
    EXPECT_EQ(file[1].substr(0, 19), "   0.000000 COM1 > ");
    EXPECT_EQ(file[2].substr(0, 19), "   0.002083 COM1 > ");
    EXPECT_EQ(file[3].substr(0, 19), "  12.027567 COM1 < ");
}

TEST_F(TraceWriterTest, HeaderGivesTheWallClockOfTheFirstEventWithItsZone)
{
    struct Case {
        const char *zone;
        std::string header;
    };
    // POSIX zone strings count west of Greenwich as positive, so XYZ-1 is an hour ahead of UTC and
    // ABC+5:30 is five and a half hours behind it.
    const Case cases[] = {
        {"UTC", "# serial line trace, start 2026-12-20T07:59:59.250000+00:00"},
        {"XYZ-1", "# serial line trace, start 2026-12-20T08:59:59.250000+01:00"},
        {"ABC+5:30", "# serial line trace, start 2026-12-20T02:29:59.250000-05:30"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        setenv("TZ", c.zone, 1);
        tzset();
        writer.reset();
        trace().byte(0, sent, 'x', clock.now(), ct);
        // The wall clock callback still answers 08:00:00.25, so the header must subtract the
        // second that passed since the event to reach 07:59:59.25.
        clock.advance(std::chrono::seconds(1));  // the wall clock is read a second later
        trace().flush(clock.now());
        const std::vector<std::string> file = text();
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(file[0], c.header);
    }
}

// Byte times as multiples of the character time plus nanoseconds; the sizes of the lines.
TEST_F(TraceWriterTest, BytesWithinTwoCharacterTimesShareALineOfAtMostSixteen)
{
    struct Case {
        const char *what;
        std::vector<Nanos> times;
        std::vector<size_t> line_sizes;
    };
    std::vector<Nanos> seventeen;
    // Each byte follows its predecessor by one character time, so no gap splits the row; only the
    // limit of sixteen can.
    for (int index = 0; index < 17; ++index)
        seventeen.push_back(index * ct);
    // The gap is measured from the previous byte, not from the start of the line: 0, 2 and 4
    // character times still make one line. In the pause case the step from 1 to 5 is four
    // character times and starts a second line.
    const Case cases[] = {
        {"back to back", {Nanos{0}, ct, 2 * ct}, {3}},
        {"a gap of exactly two", {Nanos{0}, 2 * ct, 4 * ct}, {3}},
        {"a nanosecond more", {Nanos{0}, 2 * ct + Nanos{1}}, {1, 1}},
        {"a pause in the middle", {Nanos{0}, ct, 5 * ct, 6 * ct, 7 * ct}, {2, 3}},
        {"seventeen in a row", seventeen, {16, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writer.reset();
        for (size_t index = 0; index < c.times.size(); ++index)
            trace().byte(0, received, static_cast<uint8_t>('a' + index), c.times[index], ct);
        trace().flush(clock.now());
        std::vector<size_t> sizes;
        // One entry per line in file order, so the comparison checks the number of lines as well
        // as their sizes.
        for (const auto &line : lines())
            sizes.push_back(line.bytes.size());
        EXPECT_EQ(sizes, c.line_sizes);
    }
}

// A sent byte is recorded as it starts shifting and timed as it has left the shift register,
// so it may be recorded before events that happen while it is still shifting. The file is in
// time order all the same, and an event of a port divides its lines of bytes by time.
TEST_F(TraceWriterTest, BothDirectionsAndEventsComeOutInTimeOrder)
{
    using test_support::bytes_line;
    using test_support::event_line;
    // Recorded first but not the earliest: 'x' at 9 character times becomes time zero, so 'a'
    // comes out at one character time.
    trace().byte(0, sent, 'a', 10 * ct, ct);
    trace().byte(1, received, 'x', 9 * ct, ct);
    trace().modem_inputs(0, {true, true, false, true}, 9 * ct + Nanos{1});  // before 'a'
    trace().byte(0, sent, 'b', 11 * ct, ct);
    trace().byte(1, received, 'y', 10 * ct, ct);
    // Falls between 'a' and 'b', yet does not split them, because each direction of a port has its
    // own line of bytes. Lines are ordered by the time of their first byte.
    trace().byte(0, received, 'z', 10 * ct + Nanos{500}, ct);
    trace().byte(0, sent, 'c', 12 * ct, ct);
    // Lies between 'b' at 11 and 'c' at 12 character times, so 'c' starts a new line although it
    // was recorded before this event and is close enough to 'b' to join it.
    trace().settings(0, format(12, 8, Parity::none, 1), 11 * ct + Nanos{1});  // before 'c'
    trace().flush(clock.now());
    const std::vector<test_support::TraceLine> expected = {
        bytes_line(Nanos{0}, "COM2", '<', "xy"),
        event_line(Nanos{1}, "COM1", '<', "CTS on DSR on RI off DCD on"),
        bytes_line(ct, "COM1", '>', "ab"),
        bytes_line(ct + Nanos{500}, "COM1", '<', "z"),
        event_line(2 * ct + Nanos{1}, "COM1", '>', "settings 9600 8N1"),
        bytes_line(3 * ct, "COM1", '>', "c"),
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(TraceWriterTest, TextIsWrittenOnceASecondHasPassedSinceItsFirstEvent)
{
    trace().byte(0, sent, 'a', clock.now(), ct);
    // The next tick is due one interval after the oldest event that waits.
    EXPECT_EQ(trace().next_tick(), clock.now() + TraceWriter::write_interval);
    clock.advance(milliseconds(999));
    trace().tick(clock.now());
    // Not even the header is in the file yet; it goes out with the first events.
    EXPECT_TRUE(text().empty()) << "written before its second";
    clock.advance(milliseconds(1));
    trace().tick(clock.now());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(trace().next_tick(), pc::never) << "nothing waits";

    // With nothing waiting, the interval starts again at this event and does not run on from the
    // last write.
    trace().byte(0, sent, 'b', clock.now(), ct);
    clock.advance(TraceWriter::write_interval);
    trace().tick(clock.now());
    EXPECT_EQ(lines().size(), 2u);
}

// A line of bytes is written once its gap has passed: a byte could still join it before.
TEST_F(TraceWriterTest, AnOpenLineWaitsForTheNextSecond)
{
    trace().byte(0, received, 'a', Nanos{0}, ct);
    // On another port, so it does not end the line of bytes on COM1.
    trace().settings(1, format(12, 8, Parity::none, 1), Nanos{1});
    clock.advance(TraceWriter::write_interval);
    // Only one character time old at the tick, so a byte within the next character time could
    // still join its line, while the line of 'a' has long been closed.
    trace().byte(0, received, 'b', clock.now() - ct, ct);  // long after 'a', and still open
    trace().tick(clock.now());
    EXPECT_EQ(lines().size(), 2u) << "'a' and the settings; 'b' may still grow";
    clock.advance(TraceWriter::write_interval);
    trace().tick(clock.now());
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(TraceWriterTest, ALostLineAndTheEndAreWrittenAtOnce)
{
    trace().byte(0, sent, 'a', Nanos{0}, ct);
    // No tick or flush follows: the loss itself writes the file, and 'a', which was waiting, goes
    // out ahead of it.
    trace().line_state(0, false, ct);
    EXPECT_EQ(lines().size(), 2u);
    trace().line_state(0, true, 2 * ct);
    EXPECT_EQ(lines().size(), 2u) << "a line back waits like any event";
    trace().program_end(3 * ct);
    // The end writes what still waits: 'a', the loss, the return and the end itself make four.
    EXPECT_EQ(lines().size(), 4u);
}

TEST_F(TraceWriterTest, AFileThatCannotBeWrittenIsReportedOnceAndTheTraceStops)
{
    // On Linux this device opens normally but fails each write with "no space left", so the error
    // appears only when text is written.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    writer = open("/dev/full");
    ASSERT_TRUE(writer);
    writer->byte(0, sent, 'a', Nanos{0}, ct);
    // The first write fails here and makes the one report; the byte and the program end after it
    // must add no second one.
    writer->flush(clock.now());
    writer->byte(0, sent, 'b', ct, ct);
    writer->program_end(2 * ct);
    // A stopped trace asks for no more ticks.
    EXPECT_EQ(writer->next_tick(), pc::never);
    const std::vector<std::string> expected = {
        "trace /dev/full: cannot be written (No space left on device); the run goes on "
        "without it"};
    EXPECT_EQ(reports, expected);
}

TEST_F(TraceWriterTest, AFileThatCannotBeOpenedIsReportedOnce)
{
    // The test never creates m_path, so a path two levels below it has no parent folder and the
    // open fails.
    const std::string path = (m_path / "no-such-folder" / "trace").string();
    // A failed open gives no writer, only the report.
    EXPECT_EQ(open(path), nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "trace " + path +
                              ": cannot be written (No such file or directory); the run goes "
                              "on without it");
}

}  // namespace
