#include "platform/trace/trace_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/line_timing.h"
#include "platform/posix/outside_text.h"
#include "platform/posix/result.h"
#include "platform/posix/safe_create.h"
#include "platform/posix/system_call.h"

namespace pc {

namespace {

constexpr int no_line = -1;
// Each byte takes three characters, two hex digits and a space.
constexpr size_t hex_column_width = TraceWriter::bytes_per_line * 3;

int slot_of(int port, TraceDirection direction)
{
    // Port 0 uses slots 0 (sent) and 1 (received), port 1 uses 2 and 3, and so on.
    return port * 2 + (direction == TraceDirection::received ? 1 : 0);
}

char parity_letter(Parity parity)
{
    switch (parity) {
    case Parity::none: return 'N';
    case Parity::odd: return 'O';
    case Parity::even: return 'E';
    case Parity::mark: return 'M';
    case Parity::space: return 'S';
    }
    // Reached only by a value outside the enumeration.
    return '?';
}

const char *stop_bits_text(const LineSettings &line)
{
    if (line.stop_bits == 1)
        return "1";
    // With 5 data bits an 8250 sends one and a half stop bits where it would otherwise send two.
    return line.data_bits == 5 ? "1.5" : "2";
}

const char *on_off(bool on) { return on ? "on" : "off"; }

// A line's bytes, "41 42 " padded to the full hex column, then "|AB|" with a dot for each byte
// that is not printable ASCII; returns the length written. Written directly: a call of
// snprintf per byte would cost more than everything else the trace does for it.
int format_bytes(char *out, const uint8_t *bytes, int count)
{
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    count = std::clamp(count, 0, TraceWriter::bytes_per_line);
    char *at = out;
    for (int index = 0; index < count; ++index) {
        *at++ = hex_digits[bytes[index] >> 4];
        *at++ = hex_digits[bytes[index] & 0xF];
        *at++ = ' ';
    }
    at = std::fill_n(at, hex_column_width - 3u * static_cast<size_t>(count), ' ');
    *at++ = '|';
    for (int index = 0; index < count; ++index) {
        const uint8_t byte = bytes[index];
        *at++ = (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
    }
    *at++ = '|';
    return static_cast<int>(at - out);
}

// Seconds since the origin, to the microsecond: "12.034567".
void format_time(char *out, size_t size, Nanos since_origin)
{
    const long long micros = since_origin.count() / 1000;
    // The sign is printed apart from the number, because a whole part of 0 would lose it: -500000
    // microseconds must come out as "-0.500000".
    const long long magnitude = micros < 0 ? -micros : micros;
    std::snprintf(out, size, "%s%lld.%06lld", micros < 0 ? "-" : "", magnitude / 1000000,
                  magnitude % 1000000);
}

// ISO 8601 in the local time zone, to the microsecond: "2026-12-20T09:15:02.417305+01:00".
std::string iso_8601(std::chrono::system_clock::time_point when)
{
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    // Seconds and fraction come from the same microsecond count, so they cannot disagree at a
    // second's edge.
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);  // "+0100"
    char text[64];
    // strftime gives the zone without a colon; the first three characters and the two after them
    // put one in, "+0100" becoming "+01:00".
    std::snprintf(text, sizeof text, "%s.%06lld%.3s:%.2s", date,
                  static_cast<long long>(micros % 1000000), zone, zone + 3);
    return text;
}

// The start in UTC, in a form a file name can hold: "20270101T213700Z".
std::string utc_stamp(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// `text` with each "%s" in turn filled with the next of `arguments`.
std::string filled(std::string text, std::initializer_list<std::string_view> arguments)
{
    size_t from = 0;
    for (std::string_view argument : arguments) {
        const size_t place = text.find("%s", from);
        if (place == std::string::npos)
            break;
        text.replace(place, 2, argument);
        from = place + argument.size();
    }
    return text;
}

const char *in_language(TraceTranslate translate, const char *english)
{
    return translate ? translate(english) : english;
}

void report_failure(const TraceWriterParts &parts, const std::string &reason)
{
    if (parts.report)
        parts.report(filled(in_language(parts.translate, trace_failure_message),
                            {posix::shown_safely(parts.name), reason}));
}

}  // namespace

TraceWriter::TraceWriter(int fd, bool owned, TraceWriterParts parts, SinkWrite how)
    : m_sink(fd, owned, how), m_to_terminal(::isatty(fd) == 1), m_parts(std::move(parts))
{
    m_open.fill(no_line);
}

TraceWriter::~TraceWriter() { flush(Nanos{0}); }

// --- Events -----------------------------------------------------------------------------------

void TraceWriter::byte(int port, TraceDirection direction, uint8_t value, Nanos at,
                       Nanos character_time)
{
    if (stopped())
        return;
    int &open = m_open[static_cast<size_t>(slot_of(port, direction))];
    if (open != no_line) {
        Entry &line = m_pending[static_cast<size_t>(open)];
        // A byte joins while the line has room and the pause is within the gap. With a character
        // time of 1 ms the gap is 2 ms: a byte 2 ms after the last one joins, one 3 ms after
        // starts a new line.
        if (line.count < bytes_per_line && at - line.last <= line.gap) {
            line.bytes[line.count++] = value;
            // Kept so that close_lines_of() can take the last byte off again and still know when
            // the line ended.
            line.before_last = line.last;
            line.last = at;
            return;
        }
        // The slot still points at the full or ended line; open_line() overwrites it with the new
        // one.
        line.open = false;
    }
    open_line(port, direction, value, at, 2 * character_time);
}

void TraceWriter::open_line(int port, TraceDirection direction, uint8_t value, Nanos at, Nanos gap)
{
    Entry entry;
    entry.at = entry.last = entry.before_last = at;
    entry.gap = gap;
    entry.port = port;
    entry.direction = direction;
    entry.count = 1;
    entry.bytes[0] = value;
    entry.open = true;
    mark_pending();
    m_pending.push_back(entry);
    // Taken after the push, so it is the new entry's own index. It holds until emit() sorts the
    // queue.
    m_open[static_cast<size_t>(slot_of(port, direction))] = static_cast<int>(m_pending.size()) - 1;
}

TraceWriter::Entry TraceWriter::event_entry(Kind kind, int port, Nanos at, TraceDirection direction)
{
    Entry entry;
    entry.at = at;
    entry.port = port;
    entry.kind = kind;
    entry.direction = direction;
    return entry;
}

void TraceWriter::settings(int port, const LineSettings &settings, Nanos at)
{
    Entry entry = event_entry(Kind::settings, port, at);
    entry.line = settings;
    add_event(entry);
}

void TraceWriter::line_break(int port, bool on, Nanos at)
{
    add_event(event_entry(on ? Kind::break_on : Kind::break_off, port, at));
}

void TraceWriter::modem_outputs(int port, ModemOutputs outputs, Nanos at)
{
    Entry entry = event_entry(Kind::outputs, port, at);
    entry.outputs = outputs;
    add_event(entry);
}

void TraceWriter::modem_inputs(int port, ModemInputs inputs, Nanos at)
{
    Entry entry = event_entry(Kind::inputs, port, at, TraceDirection::received);
    entry.inputs = inputs;
    add_event(entry);
}

void TraceWriter::line_state(int port, bool up, Nanos at)
{
    add_event(
        event_entry(up ? Kind::line_back : Kind::line_lost, port, at, TraceDirection::received));
    // A loss is written at once with everything pending; the line's return waits for the next tick
    // or flush.
    if (!up)
        flush(at);
}

// The end gives a slow reader a short while for what waits, then for the rest and the count
// of the lines it lost.
void TraceWriter::program_end(Nanos at)
{
    add_event(event_entry(Kind::end, no_line, at));
    if (!stopped() && (m_sink.waiting() || m_lost > 0))
        m_sink.drain_within(end_linger);
    flush(at);
    if (stopped() || (!m_sink.waiting() && m_lost == 0))
        return;
    if (m_sink.drain_within(end_linger) && (m_lost == 0 || (put_lost_line() && m_sink.drain())))
        return;
    if (m_sink.error() != 0)
        fail(m_sink.error());
}

// An event of a port ends the lines of bytes open on it, which come before it.
void TraceWriter::add_event(Entry entry)
{
    if (stopped())
        return;
    // Done before the event is queued, so bytes up to its time sit ahead of it and a later byte
    // cannot join a line from before it.
    if (entry.port != no_line)
        close_lines_of(entry.port, entry.at);
    mark_pending();
    m_pending.push_back(entry);
}

// A sent byte is recorded as it starts shifting, timed as it ends, so the last byte of a line
// may come after the event: it starts the line that follows the event.
void TraceWriter::close_lines_of(int port, Nanos at)
{
    for (TraceDirection direction : {TraceDirection::sent, TraceDirection::received}) {
        int &open = m_open[static_cast<size_t>(slot_of(port, direction))];
        if (open == no_line)
            continue;
        Entry &line = m_pending[static_cast<size_t>(open)];
        if (line.at > at)
            continue;  // all of it after the event
        line.open = false;
        open = no_line;
        // Every byte came no later than the event, so closing the line is enough.
        if (line.last <= at)
            continue;
        // The first byte is not after the event and the last one is, so the line has at least two
        // and keeps one. Bytes at 1, 2 and 3 ms with an event at 2.5 ms leave a line of two and
        // open a new one at 3 ms.
        const uint8_t late = line.bytes[--line.count];
        // Copied out before open_line() is called, whose push may move the queue and leave `line`
        // dangling.
        const Nanos late_at = line.last;
        line.last = line.before_last;
        open_line(port, direction, late, late_at, line.gap);
    }
}

void TraceWriter::mark_pending()
{
    // Only the first entry sets the due time. Later ones do not push it back, so a steady stream
    // cannot put off writing.
    if (m_write_due == never)
        m_write_due = m_parts.clock.now() + write_interval;
}

// --- Writing ----------------------------------------------------------------------------------

void TraceWriter::flush(Nanos now)
{
    if (stopped())
        return;
    emit(now, true);
    write_out(now);
    m_write_due = never;
}

void TraceWriter::tick(Nanos now)
{
    if (stopped())
        return;
    if (now >= m_retry_due)
        write_out(now);
    if (now < m_write_due || stopped())
        return;
    emit(now, false);
    write_out(now);
    m_write_due = m_pending.empty() ? never : now + write_interval;
}

// Formats, in time order, every entry that no open line of bytes precedes: those may still
// be joined by bytes, and a line is shown at its first byte's time.
void TraceWriter::emit(Nanos now, bool everything)
{
    // Goes first, while the slots still match the queue, and so that ended lines no longer hold
    // others back.
    close_ended_lines(now, everything);
    Nanos first_open = never;
    for (const Entry &entry : m_pending) {
        if (entry.open)
            first_open = std::min(first_open, entry.at);
    }
    // Stable, so entries with the same time stay in the order they were recorded.
    std::stable_sort(m_pending.begin(), m_pending.end(),
                     [](const Entry &a, const Entry &b) { return a.at < b.at; });
    // Strictly earlier only, so an open line itself stays. With a closed line at 1 ms, an open one
    // at 2 ms and an event at 3 ms, just the first is ready; the event waits for the open line to
    // end.
    const auto ready = std::partition_point(m_pending.begin(), m_pending.end(),
                                            [&](const Entry &e) { return e.at < first_open; });
    // The header waits for the first entry to be written, whose time becomes the origin: that
    // entry shows as 0.000000.
    if (ready != m_pending.begin() && !m_started)
        write_header(m_pending.front().at);
    for (auto entry = m_pending.begin(); entry != ready; ++entry)
        format_entry(*entry);
    m_pending.erase(m_pending.begin(), ready);
    // Sorting and erasing have changed the indexes. They are rebuilt from the open flags, or the
    // next byte would join the wrong entry.
    m_open.fill(no_line);
    for (size_t index = 0; index < m_pending.size(); ++index) {
        const Entry &entry = m_pending[index];
        if (entry.open)
            m_open[static_cast<size_t>(slot_of(entry.port, entry.direction))] =
                static_cast<int>(index);
    }
}

// A line of bytes ends when its gap has passed without a byte: later bytes start a new one.
void TraceWriter::close_ended_lines(Nanos now, bool everything)
{
    for (int &open : m_open) {
        if (open == no_line)
            continue;
        Entry &line = m_pending[static_cast<size_t>(open)];
        // Strictly past the gap, to agree with byte(), which still accepts a byte exactly at its
        // end. With the last byte at 10 ms and a gap of 2 ms, the line stays open at 12 ms.
        if (everything || line.last + line.gap < now) {
            line.open = false;
            open = no_line;
        }
    }
}

void TraceWriter::write_header(Nanos origin)
{
    m_started = true;
    m_origin = origin;
    const Nanos ago = m_parts.clock.now() - origin;
    const auto start =
        m_parts.wall_clock() - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
    put_line("# serial line trace, start " + iso_8601(start) + line_end(), origin);
}

void TraceWriter::format_entry(const Entry &entry)
{
    char time[32];
    format_time(time, sizeof time, entry.at - m_origin);
    char port[16] = "all ";
    if (entry.port != no_line)
        std::snprintf(port, sizeof port, "COM%d", entry.port + 1);
    const char direction = entry.direction == TraceDirection::sent ? '>' : '<';
    // The header's time (31 at most), port (15) and direction with their spaces, then the bytes.
    constexpr int header_limit = 31 + 1 + 15 + 3;
    char line[192];
    static_assert(sizeof line > header_limit + hex_column_width + TraceWriter::bytes_per_line + 2,
                  "a line of bytes fits");
    int used = std::min(std::snprintf(line, sizeof line, "%11s %s %c ", time, port, direction),
                        header_limit);
    const auto rest = [&] { return sizeof line - static_cast<size_t>(used); };
    switch (entry.kind) {
    case Kind::bytes: used += format_bytes(line + used, entry.bytes.data(), entry.count); break;
    case Kind::settings:
        used += std::snprintf(line + used, rest(), "settings %u %d%c%s",
                              static_cast<unsigned>(baud_rate(entry.line.divisor)),
                              entry.line.data_bits, parity_letter(entry.line.parity),
                              stop_bits_text(entry.line));
        break;
    case Kind::break_on: used += std::snprintf(line + used, rest(), "break on"); break;
    case Kind::break_off: used += std::snprintf(line + used, rest(), "break off"); break;
    case Kind::outputs:
        used += std::snprintf(line + used, rest(), "DTR %s RTS %s", on_off(entry.outputs.dtr),
                              on_off(entry.outputs.rts));
        break;
    case Kind::inputs:
        used += std::snprintf(line + used, rest(), "CTS %s DSR %s RI %s DCD %s",
                              on_off(entry.inputs.cts), on_off(entry.inputs.dsr),
                              on_off(entry.inputs.ri), on_off(entry.inputs.dcd));
        break;
    case Kind::line_lost: used += std::snprintf(line + used, rest(), "line lost"); break;
    case Kind::line_back: used += std::snprintf(line + used, rest(), "line back"); break;
    case Kind::end: used += std::snprintf(line + used, rest(), "program end"); break;
    }
    put_line(std::string(line, static_cast<size_t>(used)) + line_end(), entry.at);
}

// A line goes after the count of those lost before it; one that finds no room is lost.
void TraceWriter::put_line(std::string line, Nanos at)
{
    if (stopped())
        return;
    if (m_lost > 0 && !put_lost_line()) {
        lose_line(at);
        return;
    }
    if (m_sink.put(line))
        return;
    if (!m_sink.drain()) {
        fail(m_sink.error());
        return;
    }
    if (!m_sink.put(line))
        lose_line(at);
}

// "   2.417305 all  > 312 events lost", at the first lost line's time.
bool TraceWriter::put_lost_line()
{
    char time[32];
    format_time(time, sizeof time, m_lost_at - m_origin);
    char line[96];
    const int used = std::snprintf(line, sizeof line, "%11s all  > %lld events lost%s", time,
                                   m_lost, line_end());
    const std::string_view text(line, static_cast<size_t>(used));
    if (!m_sink.put(text) && (!m_sink.drain() || !m_sink.put(text)))
        return false;
    m_lost = 0;
    return true;
}

void TraceWriter::lose_line(Nanos at)
{
    if (m_lost++ == 0)
        m_lost_at = at;
    // On standard error the trace's own line says it, and a report there would wait behind
    // the very text that fills it.
    if (!m_told_lost && m_parts.report && m_parts.name != "-") {
        m_told_lost = true;
        m_parts.report(filled(in_language(m_parts.translate, trace_lost_message),
                              {posix::shown_safely(m_parts.name)}));
    }
}

// Writes what the reader takes now; what it leaves is offered again a little later.
void TraceWriter::write_out(Nanos now)
{
    if (stopped())
        return;
    if (!m_sink.drain()) {
        fail(m_sink.error());
        return;
    }
    if (m_lost > 0)
        put_lost_line();
    m_retry_due = (m_sink.waiting() || m_lost > 0) ? now + retry_interval : never;
}

void TraceWriter::fail(int error)
{
    m_failed = true;
    m_pending.clear();
    m_open.fill(no_line);
    m_write_due = m_retry_due = never;
    report_failure(m_parts, errno_text(error));
}

// --- Opening ----------------------------------------------------------------------------------

std::string trace_failure_text(const std::string &name, const std::string &reason)
{
    return filled(trace_failure_message, {posix::shown_safely(name), reason});
}

TraceTarget trace_target(std::string_view name, long process,
                         std::chrono::system_clock::time_point start)
{
    TraceTarget target;
    if (name.starts_with('+')) {
        target.append = true;
        name.remove_prefix(1);
    }
    for (size_t index = 0; index < name.size(); ++index) {
        const char next = index + 1 < name.size() ? name[index + 1] : '\0';
        if (name[index] != '%' || (next != 'p' && next != 't' && next != '%')) {
            target.path += name[index];
            continue;
        }
        ++index;
        if (next == 'p')
            target.path += std::to_string(process);
        else if (next == 't')
            target.path += utc_stamp(start);
        else
            target.path += '%';
    }
    return target;
}

namespace {

// Standard error is shared with the shell and others: it is not made non-blocking. A pipe or
// terminal behind it is opened anew, non-blocking, for the trace alone; what cannot be (a
// socket) is written only when poll finds room. A file never waits.
std::unique_ptr<TraceWriter> trace_on_standard_error(TraceWriterParts parts)
{
    parts.name.assign(1, '-');  // not = "-": g++ 12 at -O3 warns falsely (-Wrestrict)
    struct stat about {};
    if (::fstat(STDERR_FILENO, &about) != 0) {
        report_failure(parts, errno_text(errno));
        return nullptr;
    }
    if (S_ISREG(about.st_mode) || S_ISBLK(about.st_mode))
        return std::make_unique<TraceWriter>(STDERR_FILENO, false, std::move(parts));
    const int own = posix::retry_on_eintr([] {
        return ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_APPEND | O_NOCTTY | O_CLOEXEC);
    });
    if (own >= 0)
        return std::make_unique<TraceWriter>(own, true, std::move(parts));
    return std::make_unique<TraceWriter>(STDERR_FILENO, false, std::move(parts),
                                         SinkWrite::when_writable);
}

}  // namespace

std::unique_ptr<TraceWriter> open_trace(const std::string &name, TraceWriterParts parts)
{
    const TraceTarget target = trace_target(name, ::getpid(), parts.wall_clock());
    if (target.path == "-")
        return trace_on_standard_error(std::move(parts));
    parts.name = target.path;
    posix::CreateResult file = posix::open_for_writing(
        target.path, target.append ? posix::WriteMode::append : posix::WriteMode::truncate);
    if (!file.ok()) {
        report_failure(parts, posix::create_failure_text(file.failure, parts.translate));
        return nullptr;
    }
    return std::make_unique<TraceWriter>(file.fd.release(), true, std::move(parts));
}

}  // namespace pc
