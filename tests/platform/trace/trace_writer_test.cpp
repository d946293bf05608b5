// The line trace's writer on a virtual clock: each event's line, the header, which bytes share
// a line, time order, when the text is written, a file that cannot be written, a reader that
// does not keep up, and the names of runs added to one file or given a file each.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Feeds events to a trace writer on a clock that the tests advance by hand, then reads the
// resulting file back. The fixture opens the writer on first use and collects its reports; a test
// with several cases resets the writer so that the next use starts the file afresh. Event times
// are arguments, separate from the clock: they decide what a line says, the clock when it is
// written. TraceToAFifo puts a FIFO in place of the file and controls its reader.
constexpr TraceDirection sent = TraceDirection::sent;
constexpr TraceDirection received = TraceDirection::received;
constexpr Nanos ct = milliseconds(1);  // the character time the tests give their bytes

// 2026-12-20 08:00:00.25 UTC
const std::chrono::system_clock::time_point wall_start =
    std::chrono::system_clock::from_time_t(1797753600) + milliseconds(250);

class TraceWriterTest : public ::testing::Test {
protected:
    // Process id and test name keep the paths of tests that run at once apart. TZ is set anew for
    // each test because the header test changes it for the whole process.
    TraceWriterTest()
        : m_path(fs::temp_directory_path() /
                 ("trace_writer_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~TraceWriterTest() override
    {
        writer.reset();
        std::error_code error;
        fs::remove(m_path, error);
    }

    // The wall clock given here answers wall_start however far the virtual clock has moved. The
    // report handler refers to this fixture, so a writer must not outlive it. Gives null when the
    // file cannot be opened.
    std::unique_ptr<TraceWriter> open(const std::string &path)
    {
        return pc::open_trace(path, pc::TraceWriterParts{clock, [] { return wall_start; },
                                                         [this](const std::string &message) {
                                                             reports.push_back(message);
                                                         },
                                                         path});
    }
    // Opening at the first use lets a fixture prepare the path beforehand. After writer.reset()
    // the next call opens the file again and, as the name has no '+' in front, empties it.
    TraceWriter &trace()
    {
        if (!writer)
            writer = open(m_path.string());
        return *writer;
    }
    std::vector<std::string> text() const { return trace_text_lines(m_path.string()); }
    std::vector<test_support::TraceLine> lines() const { return read_trace(m_path.string()); }

    pc::sim::SimClock clock;
    std::vector<std::string> reports;
    std::unique_ptr<TraceWriter> writer;
    fs::path m_path;
};

// The rate is 115200 divided by the divisor: 12 gives 9600, 96 gives 1200.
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
    // A byte takes three characters and a line has room for sixteen, so one byte is followed by 15
    // * 3 spaces and four by 12 * 3. Bytes that cannot be printed, such as 00 and 7F, show as a
    // dot in the text column. The rate drops its fraction (115200 / 58 = 1986.2, shown as 1986),
    // and two stop bits with five data bits are shown as 1.5.
    const Case cases[] = {
        {[](TraceWriter &t) { t.byte(0, sent, 'A', Nanos{0}, ct); },
         "   0.000000 COM1 > 41 " + std::string(15 * 3, ' ') + "|A|"},
        {[](TraceWriter &t) {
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
        // flush also writes a line of bytes that could still grow; no time has to pass first.
        trace().flush(clock.now());
        const std::vector<std::string> file = text();
        ASSERT_EQ(file.size(), 2u);
        EXPECT_EQ(file[1], c.line);
    }
}

TEST_F(TraceWriterTest, TimesCountFromTheFirstEventToTheMicrosecond)
{
    trace().settings(0, format(12, 8, Parity::none, 1), milliseconds(7));
    // Time zero is the first event, at 7 ms. This byte lies 2083.999 microseconds after it and is
    // shown as 0.002083: the rest is cut off, not rounded. The next gives 12.034567 - 0.007 =
    // 12.027567.
    trace().byte(0, sent, 1, milliseconds(7) + microseconds(2083) + Nanos{999}, ct);
    trace().byte(0, received, 2, std::chrono::seconds(12) + microseconds(34567), ct);
    trace().flush(clock.now());
    const std::vector<std::string> file = text();
    ASSERT_EQ(file.size(), 4u);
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
    // Signs in TZ run the other way from those in the header: XYZ-1 lies an hour east of UTC and
    // is written +01:00. The event is a second older than the reading of the wall clock, so
    // 08:00:00.25 becomes 07:59:59.25 UTC and, at -05:30, 02:29:59.25.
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
    for (int index = 0; index < 17; ++index)
        seventeen.push_back(index * ct);
    // The gap is counted from the byte before, not from the start of the line, and exactly two
    // character times still join. In the paused case a gap of 5 - 1 = 4 parts the bytes into 2 and
    // 3; the seventeen are split by the limit of sixteen alone.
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
    trace().byte(0, sent, 'a', 10 * ct, ct);
    // Recorded second but earliest of all, so this is time zero in the file: 'a', at 10 character
    // times, comes out at 1.
    trace().byte(1, received, 'x', 9 * ct, ct);
    trace().modem_inputs(0, {true, true, false, true}, 9 * ct + Nanos{1});  // before 'a'
    trace().byte(0, sent, 'b', 11 * ct, ct);
    trace().byte(1, received, 'y', 10 * ct, ct);
    trace().byte(0, received, 'z', 10 * ct + Nanos{500}, ct);
    trace().byte(0, sent, 'c', 12 * ct, ct);
    trace().settings(0, format(12, 8, Parity::none, 1), 11 * ct + Nanos{1});  // before 'c'
    trace().flush(clock.now());
    // Events on COM1 do not divide COM2's line, so "xy" stays whole. 'b' and 'c' are one character
    // time apart and would share a line, but the settings of the same port fall between them. The
    // received 'z' leaves the sent "ab" together.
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
    EXPECT_EQ(trace().next_tick(), clock.now() + TraceWriter::write_interval);
    clock.advance(milliseconds(999));
    trace().tick(clock.now());
    // The header waits with the first event's text, so the file is still empty.
    EXPECT_TRUE(text().empty()) << "written before its second";
    clock.advance(milliseconds(1));
    trace().tick(clock.now());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(trace().next_tick(), pc::never) << "nothing waits";

    trace().byte(0, sent, 'b', clock.now(), ct);
    clock.advance(TraceWriter::write_interval);
    trace().tick(clock.now());
    EXPECT_EQ(lines().size(), 2u);
}

// A line of bytes is written once its gap has passed: a byte could still join it before.
TEST_F(TraceWriterTest, AnOpenLineWaitsForTheNextSecond)
{
    trace().byte(0, received, 'a', Nanos{0}, ct);
    trace().settings(1, format(12, 8, Parity::none, 1), Nanos{1});
    clock.advance(TraceWriter::write_interval);
    // 'b' lies 999 ms after 'a', so the line of 'a' is finished. 'b' itself is one character time
    // old, less than the two after which its line closes.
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
    // A lost line forces out what waits before it as well, so 'a' appears without a tick or a
    // flush.
    trace().line_state(0, false, ct);
    EXPECT_EQ(lines().size(), 2u);
    trace().line_state(0, true, 2 * ct);
    EXPECT_EQ(lines().size(), 2u) << "a line back waits like any event";
    trace().program_end(3 * ct);
    EXPECT_EQ(lines().size(), 4u);
}

TEST_F(TraceWriterTest, AFileThatCannotBeWrittenIsReportedOnceAndTheTraceStops)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // /dev/full opens like a plain file and fails at the write, so the error first shows in flush.
    // The events after it must add no second report, and no further tick is asked for.
    writer = open("/dev/full");
    ASSERT_TRUE(writer);
    writer->byte(0, sent, 'a', Nanos{0}, ct);
    writer->flush(clock.now());
    writer->byte(0, sent, 'b', ct, ct);
    writer->program_end(2 * ct);
    EXPECT_EQ(writer->next_tick(), pc::never);
    const std::vector<std::string> expected = {
        "trace /dev/full: cannot be written (No space left on device); the run goes on "
        "without it"};
    EXPECT_EQ(reports, expected);
}

TEST_F(TraceWriterTest, AFileThatCannotBeOpenedIsReportedOnce)
{
    const std::string path = (m_path / "no-such-folder" / "trace").string();
    EXPECT_EQ(open(path), nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "trace " + path +
                              ": cannot be written (No such file or directory); the run goes "
                              "on without it");
}

// --- A reader that does not keep up, and the names of runs --------------------------------------

// Everything a FIFO's reader has to read now.
std::string drain_reader(int reader)
{
    std::string text;
    char chunk[65536];
    // The reader does not block: with the FIFO empty, read gives -1 while a writer has it open and
    // 0 once none has. Both end the loop with the text gathered so far.
    for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(got));
    return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

class TraceToAFifo : public TraceWriterTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
        // Opened before the writer, as a FIFO without a reader is refused; O_NONBLOCK keeps this
        // open from waiting for one. Nothing is read until a test asks for it.
        m_reader = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_reader, 0);
    }
    void TearDown() override
    {
        // The writer closes while the reader is still open, since a write to a FIFO that no one
        // reads fails and can raise SIGPIPE.
        writer.reset();
        if (m_reader >= 0)
            ::close(m_reader);
    }
    // `count` bytes, each a line of its own, 10 ms apart from `first`; then written out.
    void record_lines(int count, Nanos first)
    {
        // Ten milliseconds are more than two character times of 1 ms, so no two of these bytes
        // share a line.
        for (int index = 0; index < count; ++index)
            trace().byte(0, sent, static_cast<uint8_t>(index), first + index * milliseconds(10),
                         ct);
        clock.advance(count * milliseconds(10) + std::chrono::seconds(1));
        trace().flush(clock.now());
    }
    // The reader reads again: all that the writer still holds, offered again at its retries.
    std::string read_everything()
    {
        std::string text;
        // One empty read does not mean the end: the writer offers its held text again at a tick,
        // after the retry interval has passed. Two in a row mean that the tick in between brought
        // nothing.
        for (int idle = 0; idle < 2;) {
            const std::string got = drain_reader(m_reader);
            idle = got.empty() ? idle + 1 : 0;
            text += got;
            clock.advance(TraceWriter::retry_interval);
            trace().tick(clock.now());
        }
        EXPECT_EQ(trace().next_tick(), pc::never) << "nothing left to offer";
        return text;
    }
    int m_reader = -1;
};

// The reader stops: the writer goes on without waiting (a wait would hang the test), loses
// what finds no room, and once the reader takes the text again says how much it lost, at the
// first lost line's time, before the lines that follow.
TEST_F(TraceToAFifo, AReaderThatStopsLosesLinesNotTimeAndTheTraceSaysHowMany)
{
    constexpr int stalled_lines = 4000;  // far more than the FIFO and the buffer hold
    record_lines(stalled_lines, Nanos{0});
    const std::string stalled = drain_reader(m_reader);
    ASSERT_FALSE(stalled.empty());
    EXPECT_EQ(stalled.back(), '\n') << "whole lines only, however full the FIFO";
    record_lines(3, std::chrono::seconds(100));
    const std::vector<std::string> file = lines_of(stalled + read_everything());
    const auto lost = std::find_if(file.begin(), file.end(), [](const std::string &line) {
        return line.find(" events lost") != std::string::npos;
    });
    ASSERT_NE(lost, file.end());
    const size_t kept = static_cast<size_t>(lost - file.begin()) - 1;  // after the header
    ASSERT_GT(kept, 100u);
    ASSERT_LT(kept, static_cast<size_t>(stalled_lines));
    char expected[96];
    for (size_t index = 0; index < kept; ++index) {  // the first ones, none missing
        std::snprintf(expected, sizeof expected, "%11.6f COM1 > ",
                      static_cast<double>(index) * 0.01);
        ASSERT_EQ(file[index + 1].substr(0, 19), expected);
    }
    // With 1500 lines kept, the first lost one was recorded for 15 s and the text is "  15.000000
    // all  > 2500 events lost". The count is exact because what was kept is an unbroken run from
    // the start.
    std::snprintf(expected, sizeof expected, "%11.6f all  > %zu events lost",
                  static_cast<double>(kept) * 0.01, stalled_lines - kept);
    EXPECT_EQ(*lost, expected);
    ASSERT_EQ(file.end() - lost, 4);
    EXPECT_EQ(lost[1].substr(0, 19), " 100.000000 COM1 > ");
    const std::vector<std::string> told = {
        "trace " + m_path.string() +
        ": its reader does not keep up; events are lost, and the trace says where"};
    EXPECT_EQ(reports, told) << "said once";
}

// At the end the writer waits a little for a reader that reads again.
TEST_F(TraceToAFifo, TheEndWaitsShortlyForTheReaderAndSaysWhatWasLost)
{
    record_lines(4000, Nanos{0});
    std::string text;
    std::thread reader([&] {
        pollfd watch{m_reader, POLLIN, 0};
        // The 2000 ms limit keeps the test from hanging if the writer sends nothing. When the
        // writer has closed and the FIFO is empty, poll reports no POLLIN and the loop ends too.
        while (::poll(&watch, 1, 2000) == 1 && (watch.revents & POLLIN)) {
            const std::string got = drain_reader(m_reader);
            if (got.empty())
                break;  // the writer closed its end
            text += got;
        }
    });
    trace().program_end(clock.now());
    // Closing the writer's end lets the reader finish, so it comes before the join. `text` belongs
    // to the thread until then and may be read here only after it.
    writer.reset();
    reader.join();
    const std::vector<std::string> file = lines_of(text);
    ASSERT_GE(file.size(), 3u);
    EXPECT_NE(file[file.size() - 2].find(" events lost"), std::string::npos) << file.back();
    EXPECT_EQ(file.back().substr(11), " all  > program end");
}

TEST_F(TraceToAFifo, AFifoWithoutAReaderIsReportedAndGivesNoTrace)
{
    ::close(m_reader);
    // Keeps TearDown from closing the same descriptor a second time.
    m_reader = -1;
    EXPECT_EQ(open(m_path.string()), nullptr);
    const std::vector<std::string> expected = {
        "trace " + m_path.string() +
        ": cannot be written (a FIFO that no process reads); the run goes on without it"};
    EXPECT_EQ(reports, expected);
}

TEST(TraceTarget, TakesThePlusAsAppendAndFillsInTheProcessAndTheStart)
{
    const auto start = std::chrono::system_clock::from_time_t(1798839420);  // 2027-01-01 21:37
    struct Case {
        const char *name;
        pc::TraceTarget target;
    };
    // A leading plus is taken off and means append; "./+plus" names a file that starts with one.
    // %p is the process id, %t the start in UTC and %% a percent sign, while an unknown %q and a
    // lone % at the end stay as they are.
    const Case cases[] = {
        {"line.trace", {"line.trace", false}},
        {"+line.trace", {"line.trace", true}},
        {"run-%p.trace", {"run-4321.trace", false}},
        {"+/var/tmp/%t-%p", {"/var/tmp/20270101T213700Z-4321", true}},
        {"100%%-%q-%", {"100%-%q-%", false}},
        {"-", {"-", false}},
        {"+-", {"-", true}},
        {"./+plus", {"./+plus", false}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pc::trace_target(c.name, 4321, start), c.target) << c.name;
}

TEST_F(TraceWriterTest, RunsAddedToOneFileEachHaveTheirHeaderAndEvents)
{
    for (uint8_t run : {'1', '2'}) {
        writer = open("+" + m_path.string());
        ASSERT_TRUE(writer) << (reports.empty() ? "" : reports[0]);
        writer->byte(0, sent, run, clock.now(), ct);
        writer->program_end(clock.now() + ct);
        writer.reset();
        // The second run starts 5 s later on the virtual clock, yet its events count from 0 again,
        // and its header is the same because the wall clock here stands still.
        clock.advance(std::chrono::seconds(5));
    }
    const std::vector<std::string> file = text();
    ASSERT_EQ(file.size(), 6u);
    EXPECT_EQ(file[0], "# serial line trace, start 2026-12-20T08:00:00.250000+00:00");
    EXPECT_EQ(file[1].substr(0, 22), "   0.000000 COM1 > 31 ");
    EXPECT_EQ(file[2], "   0.001000 all  > program end");
    EXPECT_EQ(file[3], "# serial line trace, start 2026-12-20T08:00:00.250000+00:00");
    EXPECT_EQ(file[4].substr(0, 22), "   0.000000 COM1 > 32 ");
    EXPECT_EQ(file[5], "   0.001000 all  > program end");
    // No event is recorded in this run, so no header is written either and the emptied file stays
    // empty.
    writer = open(m_path.string());  // without '+': emptied
    writer.reset();
    EXPECT_TRUE(text().empty());
}

}  // namespace
