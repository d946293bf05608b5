#pragma once
// The line trace as a text file: one line per event, in time order, readable with a pager and
// easy to parse.
//
//     # serial line trace, start 2026-12-20T09:15:02.417305+01:00
//        0.000000 COM1 > settings 4800 8N1
//        0.000000 COM1 > DTR on RTS on
//        0.002083 COM1 > 00                                               |.|
//        0.004166 COM1 > E6 20 00 20 00 41 E6 00 41                       |. . .A..A|
//        0.021307 COM1 < 4F 4B                                            |OK|
//        0.030000 all  > program end
//
// The time is the machine's since the first event, in seconds to the microsecond; the header
// gives the wall-clock time of that first event. `>` is what the program sent or did, `<` what
// came from the line. Bytes of one direction that follow each other within two character times
// share a line, up to 16 to a line, each byte timed as it left the shift register or entered
// RBR.
//
// Events wait in memory until a second has passed since the first of them, a line is lost, a
// break request comes or the program ends; then every event that no open line of bytes
// precedes is formatted and written. A write that fails is reported once, and the trace stops
// there while the run goes on.
//
// The trace never holds the machine up: it is written without waiting, from a bounded buffer
// (trace_sink.h). Lines that a slow reader leaves no room for are lost, and where the trace
// goes on it says so first, as an event of the whole machine at the first lost line's time:
//
//        2.417305 all  > 312 events lost
//
// Standard error says it once. At the end of the run the rest gets a short while to go out.
//
// The name may start with '+': the run is then added at the end of the file (each run with
// its own header), not written over it. In the name, %p stands for the process's number and
// %t for the time of the start, in UTC (20270101T213700Z), so that each run can have a file of
// its own; %% is a '%'. "-" is standard error.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/line_trace.h"
#include "platform/trace/trace_sink.h"

namespace pc {

// Marks a text for the message catalogue, as the host's translate.h does.
#ifndef N_
#define N_(text) text
#endif

// What is said of a trace that cannot be written, with its name and the reason in the places
// of the "%s"; the host says it in the user's language.
inline constexpr const char *trace_failure_message =
    N_("trace %s: cannot be written (%s); the run goes on without it");
// What is said, once, of a trace whose reader does not keep up.
inline constexpr const char *trace_lost_message =
    N_("trace %s: its reader does not keep up; events are lost, and the trace says where");

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using TraceReporter = std::function<void(const std::string &message)>;
// Turns an English text into the user's language (the host's tr()); none keeps the English.
using TraceTranslate = const char *(*)(const char *);

struct TraceWriterParts {
    const Clock &clock;
    WallClock wall_clock;  // the header's start
    TraceReporter report;  // a trace that cannot be written, or loses events: once each
    std::string name;      // the file's name in those reports
    TraceTranslate translate = nullptr;
};

class TraceWriter : public LineTrace {
public:
    static constexpr Nanos write_interval = std::chrono::seconds(1);
    static constexpr int bytes_per_line = 16;
    // While text waits for a slow reader, it is offered again this often.
    static constexpr Nanos retry_interval = std::chrono::milliseconds(50);
    // How long the end of the run waits, twice at most, for a slow reader to take the rest.
    static constexpr Nanos end_linger = std::chrono::milliseconds(150);

    // Writes to `fd`; owns it when `owned` (not standard error).
    TraceWriter(int fd, bool owned, TraceWriterParts parts, SinkWrite how = SinkWrite::as_given);
    ~TraceWriter() override;
    TraceWriter(const TraceWriter &) = delete;
    TraceWriter &operator=(const TraceWriter &) = delete;

    void byte(int port, TraceDirection direction, uint8_t value, Nanos at,
              Nanos character_time) override;
    void settings(int port, const LineSettings &settings, Nanos at) override;
    void line_break(int port, bool on, Nanos at) override;
    void modem_outputs(int port, ModemOutputs outputs, Nanos at) override;
    void modem_inputs(int port, ModemInputs inputs, Nanos at) override;
    void line_state(int port, bool up, Nanos at) override;
    void program_end(Nanos at) override;
    void flush(Nanos now) override;
    void tick(Nanos now) override;
    Nanos next_tick() const override { return std::min(m_write_due, m_retry_due); }

private:
    enum class Kind : uint8_t {
        bytes,
        settings,
        break_on,
        break_off,
        outputs,
        inputs,
        line_lost,
        line_back,
        end
    };
    struct Entry {
        Nanos at{0};    // the event, or a line's first byte
        Nanos last{0};  // a line's last byte
        Nanos before_last{0};
        Nanos gap{0};  // two character times: a byte later than last + gap starts a new line
        int port = 0;
        Kind kind = Kind::bytes;
        TraceDirection direction = TraceDirection::sent;
        uint8_t count = 0;
        bool open = false;  // a line of bytes that may still grow
        std::array<uint8_t, bytes_per_line> bytes{};
        LineSettings line{};
        ModemOutputs outputs{};
        ModemInputs inputs{};
    };
    // An event of `kind` on `port` at `at`, the rest of the entry as for no bytes.
    static Entry event_entry(Kind kind, int port, Nanos at,
                             TraceDirection direction = TraceDirection::sent);

    bool stopped() const { return m_failed; }
    // A terminal (standard error) may be in raw mode, where a line feed alone does not return
    // the cursor.
    const char *line_end() const { return m_to_terminal ? "\r\n" : "\n"; }
    void add_event(Entry entry);
    void close_lines_of(int port, Nanos at);
    void open_line(int port, TraceDirection direction, uint8_t value, Nanos at, Nanos gap);
    void mark_pending();
    void emit(Nanos now, bool everything);
    void close_ended_lines(Nanos now, bool everything);
    void format_entry(const Entry &entry);
    void write_header(Nanos origin);
    void put_line(std::string line, Nanos at);
    bool put_lost_line();
    void lose_line(Nanos at);
    void write_out(Nanos now);
    void fail(int error);

    TraceSink m_sink;
    bool m_to_terminal;
    TraceWriterParts m_parts;
    bool m_failed = false;
    bool m_started = false;  // the header is out; m_origin is time 0
    Nanos m_origin{0};
    Nanos m_write_due = never;
    std::vector<Entry> m_pending;
    std::array<int, 8> m_open{};  // per port and direction: the open line's index in m_pending
    Nanos m_retry_due = never;    // text waits for the reader
    long long m_lost = 0;         // lines lost since the last one written
    Nanos m_lost_at{0};           // the first of them
    bool m_told_lost = false;
};

// trace_failure_message in English, filled in.
std::string trace_failure_text(const std::string &name, const std::string &reason);

// The file a trace name stands for: `+` taken off as `append`, %p and %t filled in.
struct TraceTarget {
    std::string path;
    bool append = false;
    bool operator==(const TraceTarget &) const = default;
};
TraceTarget trace_target(std::string_view name, long process,
                         std::chrono::system_clock::time_point start);

// A writer on the trace `name` ("-" is standard error; see above for '+', %p and %t), opened
// as the safe way for a shared folder (platform/posix/safe_create.h) and without waiting for
// a reader; none, with the reason reported once, when it cannot be opened.
std::unique_ptr<TraceWriter> open_trace(const std::string &name, TraceWriterParts parts);

}  // namespace pc
