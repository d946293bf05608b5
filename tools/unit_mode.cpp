/*
 * Runs load mode on an open line: it waits for bytes, feeds them to a frame reader and, once
 * receiving ends, reports the reason, the frame's values and the verdict. The reader gathers its
 * state during receiving and the later steps only query it, so that order matters.
 */
#include "tools/load_frame.h"
#include "tools/modes.h"

#include <array>

#include <poll.h>

#include "tools/files.h"
#include "tools/report.h"

namespace unitsim {

namespace {

// Why receiving stopped. Each of these still leads to the frame report, the saving and the
// verdict.
enum class RunEnd { quiet, nothing_arrived, stopped, line_closed, line_failed };

class UnitRun {
public:
    UnitRun(const Options &options, const Line &line) : m_options(options), m_line(line) {}
    int run();

private:
    RunEnd receive();
    ReadOutcome take_available();
    void report_end(RunEnd end) const;
    void report_frame() const;
    bool save_image() const;

    // Both are references, so the options and the line must outlive this object.
    const Options &m_options;
    const Line &m_line;
    FrameReader m_reader;
    // Set at the first data and never cleared; it decides which time limit applies and what a
    // timeout means.
    bool m_any_byte = false;
    // Filled right where a call fails, before later calls can change errno.
    std::string m_line_failure;
};

int UnitRun::run()
{
    const RunEnd end = receive();
    report_end(end);
    report_frame();
    const bool saved = save_image();
    const Verdict verdict = m_reader.verdict();
    report("verdict: " + verdict.text);
    // The reason for the end does not count: a line closed after a verified frame still gives 0,
    // while a failed save gives 1.
    return verdict.kind == VerdictKind::verified && saved ? 0 : 1;
}

// Two limits apply in turn: the optional wait until the first byte, then the quiet time. Without a
// wait option the deadline starts empty and the first wait has no limit.
RunEnd UnitRun::receive()
{
    std::optional<Clock::time_point> deadline;
    if (m_options.wait)
        deadline = Clock::now() + *m_options.wait;
    for (;;) {
        const WaitResult waited = wait_for(m_line.fd(), POLLIN, deadline);
        if (waited.outcome == WaitOutcome::stopped)
            return RunEnd::stopped;
        if (waited.outcome == WaitOutcome::failed) {
            m_line_failure = pc::system_failure("cannot wait on " + m_line.name()).text;
            return RunEnd::line_failed;
        }
        if (waited.outcome == WaitOutcome::timed_out)
            return m_any_byte ? RunEnd::quiet : RunEnd::nothing_arrived;
        // poll also reports hang-ups and errors that were not asked for, so being ready does not
        // promise data; the read tells which it is.
        const ReadOutcome taken = take_available();
        if (taken == ReadOutcome::closed)
            return RunEnd::line_closed;
        if (taken == ReadOutcome::failed)
            return RunEnd::line_failed;
        // Restarted after each read, so silence is measured from the latest bytes: with 1000 ms,
        // data at 0 and 900 ms moves the end to 1900 ms.
        if (m_any_byte)
            deadline = Clock::now() + m_options.quiet.value_or(default_quiet);
    }
}

ReadOutcome UnitRun::take_available()
{
    std::array<std::uint8_t, 512> buffer;
    const ReadResult result = m_line.read_some(buffer.data(), buffer.size());
    if (result.outcome == ReadOutcome::failed)
        m_line_failure = pc::system_failure("cannot read " + m_line.name()).text;
    if (result.outcome != ReadOutcome::data)
        return result.outcome;
    // The program at the other end may set up a pty after opening it, so its settings are read at
    // the first data, and only once.
    if (!m_any_byte && m_line.kind() == LineKind::pty)
        report_line_settings(m_line);
    m_any_byte = true;
    // Only the first result.count bytes of the buffer are filled. A frame may be split over
    // several reads, which is why the reader is a member.
    m_reader.take(std::span(buffer.data(), result.count));
    return result.outcome;
}

void UnitRun::report_end(RunEnd end) const
{
    switch (end) {
    case RunEnd::quiet: break;
    case RunEnd::nothing_arrived:
        // Reading wait is valid here: a timeout before the first byte needs a deadline, and only
        // the wait option sets one that early.
        report("nothing arrived within " + std::to_string(m_options.wait->count()) + " ms");
        break;
    case RunEnd::stopped: report("stopped by a signal"); break;
    case RunEnd::line_closed: report("the other side closed the line"); break;
    case RunEnd::line_failed: report("line failed: " + m_line_failure); break;
    }
}

// Absent values print no line, so an incomplete frame is reported as far as its values go.
void UnitRun::report_frame() const
{
    if (const auto lead = m_reader.lead())
        report("lead byte: " + hex_byte(*lead));
    if (const auto marker = m_reader.open_marker())
        report("opening marker: " + hex_byte(*marker));
    if (const auto load = m_reader.load_address())
        report("load address: " + hex_word(*load));
    if (const auto end = m_reader.end_address())
        report("end address: " + hex_word(*end));
    if (const auto length = m_reader.image_length())
        report("length: " + byte_count_text(*length));
    if (const auto marker = m_reader.close_marker())
        report("closing marker: " + hex_byte(*marker));
    if (const auto received = m_reader.checksum_received())
        report("checksum received: " + hex_word(*received));
    if (const auto computed = m_reader.checksum_computed())
        report("checksum computed: " + hex_word(*computed));
    if (m_reader.bytes_after_frame() > 0)
        report("bytes after the frame: " + std::to_string(m_reader.bytes_after_frame()));
}

// True also when no path was given, so run() does not count that as a failure. The verdict is not
// consulted: an image that fails verification is written too.
bool UnitRun::save_image() const
{
    if (m_options.save_path.empty())
        return true;
    const auto written = write_whole_file(m_options.save_path, m_reader.image());
    if (!written.ok()) {
        report("image not saved: " + written.error());
        return false;
    }
    report("image saved: " + m_options.save_path + " (" + byte_count_text(m_reader.image().size()) +
           ")");
    return true;
}

}  // namespace

void report_line_settings(const Line &line)
{
    const auto settings = line.settings();
    if (settings)
        report("line settings: " + describe_settings(*settings));
}

int run_unit(const Options &options, const Line &line) { return UnitRun(options, line).run(); }

}  // namespace unitsim
