/*
 * Plays the device end of a serial line: it waits for a first byte or a set delay, then sends a
 * file or a pattern at the pace of a chosen baud while it records what comes in. run_device loads
 * the outgoing bytes, then DeviceRun repeats a step that polls, reads, sends what is due and
 * checks the timers, in that order. The phase decides which deadline the poll gets and what its
 * passing means. The summary and the optional save follow however the loop ends.
 */
#include "tools/modes.h"

#include <array>
#include <vector>

#include <poll.h>

#include "tools/files.h"
#include "tools/load_frame.h"
#include "tools/pattern.h"
#include "tools/report.h"

namespace unitsim {

namespace {

// From waiting_to_start a run goes to sending, or to listening when no source is given; after
// sending, to winding_down if a quiet time is set, else to listening. Listening has no deadline: a
// closed line, a stop or a failure ends it.
enum class Phase { waiting_to_start, sending, winding_down, listening, finished };

// Keeps references to the options and the line, so both must outlive it.
class DeviceRun {
public:
    DeviceRun(const Options &options, Line &line, std::vector<std::uint8_t> outgoing)
        : m_options(options), m_line(line), m_outgoing(std::move(outgoing))
    {
    }
    int run();

private:
    bool step();
    std::optional<Clock::time_point> next_deadline() const;
    bool take_available();
    void take_byte(std::uint8_t byte);
    void start_sending();
    bool send_due_bytes();
    void finish_sending();
    void check_timers();
    void report_summary() const;
    bool save_received() const;
    long pacing_baud(std::string &source) const;

    const Options &m_options;
    Line &m_line;
    std::vector<std::uint8_t> m_outgoing;
    Phase m_phase = Phase::waiting_to_start;
    // Taken at construction, so the after and wait times count from here and not from the first
    // poll.
    Clock::time_point m_started = Clock::now();
    Clock::time_point m_send_started;
    Clock::time_point m_next_due;
    Clock::time_point m_last_activity;
    Clock::duration m_byte_time{};
    std::size_t m_sent = 0;
    bool m_line_full = false;
    bool m_lead_seen = false;
    bool m_gave_up = false;
    std::vector<std::uint8_t> m_received;
    std::string m_failure;
};

int DeviceRun::run()
{
    if (m_options.after && m_options.after->count() == 0)
        start_sending();
    while (m_phase != Phase::finished && step()) {
    }
    if (stop_requested())
        report("stopped by a signal");
    if (!m_failure.empty())
        report("line failed: " + m_failure);
    report_summary();
    const bool saved = save_received();
    // A stop or a closed line still gives 0; a line failure, a wait that ran out or a failed save
    // gives 1.
    return m_failure.empty() && !m_gave_up && saved ? 0 : 1;
}

// One wait and what follows it; false when the run has to end.
bool DeviceRun::step()
{
    // POLLOUT is asked for just while the line refuses bytes; otherwise a writable line would end
    // each wait at once and the loop would spin.
    const short events = static_cast<short>(POLLIN | (m_line_full ? POLLOUT : 0));
    const WaitResult waited = wait_for(m_line.fd(), events, next_deadline());
    if (waited.outcome == WaitOutcome::stopped)
        return false;
    if (waited.outcome == WaitOutcome::failed) {
        m_failure = pc::system_failure("cannot wait on " + m_line.name()).text;
        return false;
    }
    // A hang-up or an error goes to the read too, which tells a closed line from a failed one.
    const bool readable = (waited.events & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (waited.outcome == WaitOutcome::ready && readable && !take_available())
        return false;
    if (m_phase == Phase::sending && !send_due_bytes())
        return false;
    // Timers come last: a byte read in this step has already started the sending or put off the
    // quiet deadline, so a timeout it just beat does not fire.
    check_timers();
    return true;
}

std::optional<Clock::time_point> DeviceRun::next_deadline() const
{
    switch (m_phase) {
    case Phase::waiting_to_start:
        if (m_options.after)
            return m_started + *m_options.after;
        if (m_options.wait)
            return m_started + *m_options.wait;
        return std::nullopt;
    // On a full line the due time is already past and would make the poll return at once, so
    // POLLOUT does the waking.
    case Phase::sending: return m_line_full ? std::nullopt : std::optional(m_next_due);
    // finish_sending enters this phase only with quiet set, so the dereference holds.
    case Phase::winding_down: return m_last_activity + *m_options.quiet;
    case Phase::listening:
    case Phase::finished: break;
    }
    return std::nullopt;
}

bool DeviceRun::take_available()
{
    std::array<std::uint8_t, 256> buffer;
    const ReadResult result = m_line.read_some(buffer.data(), buffer.size());
    if (result.outcome == ReadOutcome::closed) {
        report("the other side closed the line");
        return false;
    }
    if (result.outcome == ReadOutcome::failed) {
        m_failure = pc::system_failure("cannot read " + m_line.name()).text;
        return false;
    }
    for (std::size_t index = 0; index < result.count; ++index)
        take_byte(buffer[index]);
    return true;
}

void DeviceRun::take_byte(std::uint8_t byte)
{
    m_last_activity = Clock::now();
    if (m_lead_seen) {
        m_received.push_back(byte);
        report("received: " + shown_byte(byte));
        return;
    }
    // The lead byte is reported but kept out of m_received, and a wrong value is accepted all the
    // same.
    m_lead_seen = true;
    m_line.release_program_end();  // the terminal is on the line: its closing ends the run
    if (m_line.kind() == LineKind::pty)
        report_line_settings(m_line);
    if (byte == lead_byte)
        report("lead byte: " + hex_byte(byte));
    else
        report("lead byte: " + hex_byte(byte) + ", expected " + hex_byte(lead_byte));
    // With after set, the delay alone starts the sending.
    if (m_phase == Phase::waiting_to_start && !m_options.after)
        start_sending();
}

void DeviceRun::start_sending()
{
    const bool has_source = !m_options.send_path.empty() || m_options.pattern_count;
    if (!has_source) {
        m_phase = Phase::listening;
        report("listening until stopped");
        return;
    }
    std::string source;
    const long baud = pacing_baud(source);
    // Ten bits a byte on the wire, start and stop bits included: at 4800 baud this gives 2083333
    // ns.
    m_byte_time = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(10'000'000'000LL / baud));
    m_send_started = Clock::now();
    m_next_due = m_send_started;
    m_phase = Phase::sending;
    report("sending " + byte_count_text(m_outgoing.size()) + " at " + std::to_string(baud) +
           " baud (" + source + ")");
}

long DeviceRun::pacing_baud(std::string &source) const
{
    if (m_options.baud) {
        source = "as asked";
        return *m_options.baud;
    }
    if (m_line.kind() == LineKind::pty) {
        const auto settings = m_line.settings();
        const auto baud = settings ? baud_of_speed(cfgetospeed(&*settings)) : std::nullopt;
        // A line set to rate zero falls through to the default, since start_sending divides by the
        // result.
        if (baud && *baud > 0) {
            source = "the rate set on the line";
            return *baud;
        }
    }
    source = "the default rate";
    return default_baud;
}

// Writes every byte whose time has come; false when the line failed.
bool DeviceRun::send_due_bytes()
{
    // After a late wake more than one byte may be due. At 4800 baud a stall of 50 ms puts the due
    // time one byte time, about 2 ms, before now, so about two bytes go at once and not the 24
    // missed.
    while (m_sent < m_outgoing.size() && Clock::now() >= m_next_due) {
        const auto written = m_line.write_byte(m_outgoing[m_sent]);
        if (!written.ok()) {
            m_failure = written.error();
            return false;
        }
        // False means the byte was not taken: m_sent stays, and the next step offers the same byte
        // again.
        m_line_full = !written.value();
        if (m_line_full)
            return true;
        ++m_sent;
        // A line that was full for a while does not make up for it in a burst.
        m_next_due = std::max(m_next_due + m_byte_time, Clock::now() - m_byte_time);
    }
    if (m_sent == m_outgoing.size())
        finish_sending();
    return true;
}

void DeviceRun::finish_sending()
{
    const auto took = std::chrono::duration_cast<Milliseconds>(Clock::now() - m_send_started);
    report("sent: " + byte_count_text(m_sent) + " in " + std::to_string(took.count()) + " ms");
    m_last_activity = Clock::now();
    if (m_options.quiet) {
        m_phase = Phase::winding_down;
        return;
    }
    // The terminal stays on the line after the data: its keys are still shown, and the run
    // ends when it closes the line.
    m_phase = Phase::listening;
    report("listening until the line is closed");
}

void DeviceRun::check_timers()
{
    const auto now = Clock::now();
    const auto deadline = next_deadline();
    // A passed deadline while sending matches no branch below; send_due_bytes deals with it.
    if (!deadline || now < *deadline)
        return;
    if (m_phase == Phase::winding_down) {
        m_phase = Phase::finished;
    } else if (m_phase == Phase::waiting_to_start && m_options.after) {
        start_sending();
    } else if (m_phase == Phase::waiting_to_start) {
        report("nothing arrived within " + std::to_string(m_options.wait->count()) + " ms");
        m_gave_up = true;
        m_phase = Phase::finished;
    }
}

void DeviceRun::report_summary() const
{
    report("received after the lead byte: " + byte_count_text(m_received.size()));
}

bool DeviceRun::save_received() const
{
    if (m_options.save_received_path.empty())
        return true;
    const auto written = write_whole_file(m_options.save_received_path, m_received);
    if (!written.ok()) {
        report("received bytes not saved: " + written.error());
        return false;
    }
    report("received bytes saved: " + m_options.save_received_path + " (" +
           byte_count_text(m_received.size()) + ")");
    return true;
}

// A pattern wins over a file when both are given. With neither the result is empty, and
// start_sending tests the same two options to listen instead.
pc::Result<std::vector<std::uint8_t>> outgoing_bytes(const Options &options)
{
    if (options.pattern_count)
        return make_pattern(*options.pattern_count);
    if (!options.send_path.empty())
        return read_whole_file(options.send_path);
    return std::vector<std::uint8_t>{};
}

}  // namespace

int run_device(const Options &options, Line &line)
{
    auto outgoing = outgoing_bytes(options);
    if (!outgoing.ok()) {
        complain(outgoing.error());
        return 1;
    }
    return DeviceRun(options, line, std::move(outgoing.value())).run();
}

}  // namespace unitsim
