#include "platform/host/lines/stream_line.h"
#include "platform/host/process/translate.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <unistd.h>

#include "platform/line_timing.h"

namespace pc::host {

namespace {
constexpr const char *hung_up = N_("hung up");  // a tty read that ends: the device hung up
}  // namespace

std::string line_lost_news(const std::string &reason)
{
    return tr("line lost (%s); retrying", reason);
}

std::string line_gone_news(const std::string &reason, const std::string &why_not_reopened)
{
    return tr("line lost (%s); not reopened: %s", reason, why_not_reopened);
}

StreamLine::StreamLine(Fd fd, std::string label, LineReporter reporter)
    : m_fd(std::move(fd)), m_label(std::move(label)), m_reporter(std::move(reporter))
{
}

// Bytes gathered for the next flush() do not hold the line; bytes the descriptor refused do.
bool StreamLine::can_transmit(Nanos now)
{
    keep_up(now);
    if (!line_up())
        return false;
    if (!m_gathering || m_refused)
        flush_unsent();
    const size_t may_wait = m_gathering && !m_refused ? max_gathered : 0;
    return line_up() && m_unsent.size() <= may_wait && host_queue_has_room(now);
}

void StreamLine::transmit(uint8_t byte, Nanos now)
{
    keep_up(now);
    if (!line_up())
        return;  // a byte sent on a dead line goes nowhere, as on a wire
    m_unsent.push_back(byte);
    if (!m_gathering)
        flush_unsent();
}

void StreamLine::late_limit_passed(Nanos limit)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    report(tr("took no byte for %s s; sends may fail until it takes one", std::to_string(seconds)));
}

void StreamLine::gather_writes() { m_gathering = true; }

void StreamLine::flush()
{
    if (line_up())
        flush_unsent();
}

// A wait that found bytes: the next look reads them. One that found none counts as a look.
void StreamLine::after_idle_wait(bool readable, Nanos now)
{
    if (readable) {
        m_next_read = Nanos::min();
        return;
    }
    found_drained(now);  // bytes read later came after the wait
}

std::optional<uint8_t> StreamLine::receive(Nanos now)
{
    keep_up(now);
    if (m_received.empty() && line_up() && now >= m_next_read)
        fill_received(now);
    if (m_received.empty())
        return std::nullopt;
    return m_received.take_front();
}

std::optional<ReceivedByte> StreamLine::receive_timed(Nanos now, Nanos character_time)
{
    if (m_received.empty() && line_up() && now < m_next_read) {
        m_last_seen = now;  // the UART's look between two reads: nothing is taken or read
        return std::nullopt;
    }
    const std::optional<uint8_t> byte = receive(now);
    if (!byte)
        return std::nullopt;
    const auto behind = static_cast<Nanos::rep>(m_received.size());  // of the same chunk
    const Nanos latest = m_chunk_arrived_by - behind * character_time;
    // Bytes that a wire could have brought since the descriptor was last drained arrived no
    // later than that, whatever the bytes before them had due. Ones that came faster (a burst
    // from a pseudo-terminal's peer) keep to the programmed rate.
    const auto before_last = static_cast<Nanos::rep>(m_chunk_since_drained - 1);
    const bool on_the_wire =
        m_chunk_arrived_by - before_last * character_time >= m_chunk_not_before;
    return ReceivedByte{*byte, std::max(m_chunk_not_before, latest), on_the_wire ? latest : never};
}

WaitHint StreamLine::wait_hint(Nanos now) const
{
    if (!m_received.empty())
        return WaitHint{-1, now};
    if (!line_up())
        return WaitHint{-1, m_next_attempt};
    if (m_next_read == Nanos::min())
        return WaitHint{-1, now};  // a wait found bytes: the next look reads them
    WaitHint hint{fd(), never};
    if (m_streaming)
        hint = WaitHint{-1, m_next_read, true};  // bytes stream in: more gather meanwhile
    Nanos look_again = never;
    if (has_unsent() && (m_refused || !m_gathering))
        look_again = now + unsent_retry_interval;
    else if (m_next_queue_check > now)
        look_again = m_next_queue_check;  // the output queue was full: look again then
    if (look_again < hint.deadline)
        hint = WaitHint{hint.fd, look_again};
    return hint;
}

void StreamLine::keep_up(Nanos now)
{
    m_last_seen = now;
    if (!line_up() && now >= m_next_attempt)
        attempt_reopen(now);
}

void StreamLine::attempt_reopen(Nanos now)
{
    m_next_attempt = now + retry_interval;
    Fd fd = reopen(now);
    if (!fd.valid())
        return;
    m_fd = std::move(fd);
    m_next_read = now;
    m_next_queue_check = now;
    m_queued_at_most = 0;
    if (!on_back()) {
        m_fd.reset();
        return;
    }
    report(tr(line_back_news));
}

void StreamLine::lose(const std::string &reason)
{
    if (!line_up())
        return;
    on_lost();
    m_fd.reset();
    m_unsent.clear();
    m_streaming = false;
    if (const std::optional<std::string> why = why_not_reopened()) {
        m_next_attempt = never;
        report(line_gone_news(reason, *why));
        return;
    }
    m_next_attempt = m_last_seen + retry_interval;
    report(line_lost_news(reason));
}

// What waits goes out in as few writes as the descriptor takes.
void StreamLine::flush_unsent()
{
    while (line_up() && !m_unsent.empty()) {
        const size_t count = std::min(m_unsent.size(), write_chunk);
        const ssize_t written = write_bytes(m_unsent.data(), count);
        if (written > 0) {
            m_unsent.drop_front(static_cast<size_t>(written));
            m_queued_at_most += static_cast<int>(written);
            m_refused = static_cast<size_t>(written) < count && !m_unsent.empty();
            if (m_refused)
                return;
        } else if (written == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            m_refused = true;
            return;  // kept for the next call
        } else {
            lose(errno_text(errno));
        }
    }
    m_refused = false;
}

void StreamLine::fill_received(Nanos now)
{
    std::array<uint8_t, read_chunk> buffer;
    const ssize_t count = read_chunk_into(buffer.data());
    if (count > 0) {
        m_received.append(std::span(buffer.data(), static_cast<size_t>(count)));
        m_chunk_not_before = m_drained_at;
        m_since_drained += static_cast<size_t>(count);
        m_chunk_since_drained = m_since_drained;
        time_chunk(count, now);
        if (count < static_cast<ssize_t>(read_chunk)) {
            // The descriptor holds no more: later bytes came after this, and a look before the
            // next wait (or the look interval) would find nothing.
            found_drained(now);
            gather_if_streaming(count, now);
        }
        m_last_bytes_at = now;
    } else if (count == 0) {
        lose(tr(hung_up));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        found_drained(now);
        m_streaming = false;
    } else {
        lose(errno_text(errno));
    }
}

// The descriptor holds nothing at `now`: bytes read later came after it, counted from none, and
// it is looked at again after the look interval, unless a wait finds it readable first.
void StreamLine::found_drained(Nanos now)
{
    m_drained_at = now;
    m_since_drained = 0;
    m_next_read = now + empty_look_interval;
}

// The chunk just read: when its last byte had arrived at the latest. That is now, but a planned
// read of a stream finds its bytes on the stream's beat, a character time after each other
// from the last one read before, unless that would be after now: a read that wakes late does
// not make them late.
void StreamLine::time_chunk(ssize_t count, Nanos now)
{
    if (m_streaming)
        m_chunk_arrived_by = std::min(now, m_chunk_arrived_by + count * m_character_time);
    else
        m_chunk_arrived_by = now;
}

// Bytes that stream in at the line's rate are read m_gather_count at a time: the next read is
// planned for a margin after the last of them is due, and the descriptor is not watched until
// then, so the host wakes once for them, not once for each. A byte after a pause is read the
// moment it arrives. A planned read that finds fewer than planned (the stream ended, or
// slowed) ends the gathering: the descriptor is watched again, and the next byte, read as it
// comes, may begin another.
void StreamLine::gather_if_streaming(ssize_t count, Nanos now)
{
    if (m_gather_count < 2)
        return;  // no format programmed yet, or a line too slow for a second byte in the hold
    if (m_streaming)
        m_streaming = count >= m_gather_count;
    else
        m_streaming = count > 1 || now - m_last_bytes_at <= 2 * m_character_time;
    if (m_streaming)
        m_next_read = m_chunk_arrived_by + m_gather_count * m_character_time + m_gather_margin;
}

// The host's queue is asked only when the bytes written since it was last asked could have
// filled it: it only ever drains meanwhile. Gathered bytes that would pass the allowance join
// it at once, since only there do they drain: a machine that woke up late makes no flush while
// it catches up.
bool StreamLine::host_queue_has_room(Nanos now)
{
    if (within_queue_allowance())
        return true;
    if (now < m_next_queue_check)
        return false;
    ask_host_queue();
    if (!within_queue_allowance() && m_gathering && has_unsent()) {
        flush_unsent();
        if (!line_up())
            return false;
        ask_host_queue();
    }
    if (within_queue_allowance())
        return true;
    m_next_queue_check = now + line_recheck_interval;
    return false;
}

void StreamLine::ask_host_queue()
{
    const std::optional<int> queued = unsent_bytes();
    m_queued_at_most = queued ? *queued : 0;
}

// The host's queue as last asked, with the bytes written since and those gathered.
bool StreamLine::within_queue_allowance() const
{
    return m_queued_at_most + static_cast<int>(m_unsent.size()) <= m_queue_allowance;
}

void StreamLine::set_line_format(const LineSettings &settings)
{
    const Nanos character = character_time(settings);
    const auto beyond_the_wire = host_queue_time / character;
    m_queue_allowance = static_cast<int>(max_host_queue + static_cast<size_t>(beyond_the_wire));
    m_character_time = character;
    const auto within_hold = static_cast<int>(max_gather_hold / character) + 1;
    m_gather_count = std::min(within_hold, static_cast<int>(read_chunk) / 2);
    m_streaming = false;
    m_gather_margin = std::min(3 * character / 4, max_gather_margin);
}

ssize_t StreamLine::write_bytes(const uint8_t *bytes, size_t count)
{
    ssize_t written = 0;
    do {
        written = ::write(fd(), bytes, count);
    } while (written < 0 && errno == EINTR);
    return written;
}

ssize_t StreamLine::read_chunk_into(uint8_t *buffer)
{
    ssize_t count = 0;
    do {
        count = ::read(fd(), buffer, read_chunk);
    } while (count < 0 && errno == EINTR);
    return count;
}

void StreamLine::report(const std::string &news) const
{
    if (m_reporter)
        m_reporter(m_label + ": " + news);
}

}  // namespace pc::host
