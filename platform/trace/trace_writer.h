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

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/line_trace.h"

namespace pc {

// Marks a text for the message catalogue, as the host's translate.h does.
#ifndef N_
#define N_(text) text
#endif

// What is said of a trace that cannot be written, with its name and the reason in the places
// of the "%s"; the host says it in the user's language.
inline constexpr const char *trace_failure_message =
    N_("trace %s: cannot be written (%s); the run goes on without it");

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using TraceReporter = std::function<void(const std::string &name, const std::string &reason)>;

struct TraceWriterParts {
    const Clock &clock;
    WallClock wall_clock;  // the header's start
    TraceReporter report;  // the one report of a trace that cannot be written
    std::string name;      // the file's name in that report
};

class TraceWriter : public LineTrace {
public:
    static constexpr Nanos write_interval = std::chrono::seconds(1);
    static constexpr int bytes_per_line = 16;

    // Writes to `fd`; owns it when `owned` (not standard error).
    TraceWriter(int fd, bool owned, TraceWriterParts parts);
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
    Nanos next_tick() const override { return m_write_due; }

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
    void append(const char *text, size_t size);
    void write_out();
    void fail(int error);

    int m_fd;
    bool m_owned;
    bool m_to_terminal;
    TraceWriterParts m_parts;
    bool m_failed = false;
    bool m_started = false;  // the header is out; m_origin is time 0
    Nanos m_origin{0};
    Nanos m_write_due = never;
    std::vector<Entry> m_pending;
    std::array<int, 8> m_open{};  // per port and direction: the open line's index in m_pending

    std::string m_text;  // formatted, not yet written
};

// trace_failure_message in English, filled in.
std::string trace_failure_text(const std::string &name, const std::string &reason);

// A writer on the trace file `path` ("-" is standard error), emptied first; none, with the
// reason reported once, when it cannot be opened.
std::unique_ptr<TraceWriter> open_trace(const std::string &path, TraceWriterParts parts);

}  // namespace pc
