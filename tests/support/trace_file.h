#pragma once
// Reading a line trace in the tests: each line after the header as its time, port, direction
// and either its bytes or its event text, and the lines a test expects built the same way.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct TraceLine {
    long long micros = 0;  // since the first event
    std::string port;      // "COM1", or "all" for the program's end
    char direction = '>';
    std::string bytes;  // a line of bytes: the bytes
    std::string event;  // any other line: its text ("settings 4800 8N1")
    bool operator==(const TraceLine &) const = default;
};
std::ostream &operator<<(std::ostream &out, const TraceLine &line);

// The time as the trace shows it: whole microseconds of `since_origin`.
long long trace_micros(std::chrono::nanoseconds since_origin);

TraceLine bytes_line(std::chrono::nanoseconds since_origin, std::string port, char direction,
                     std::string_view bytes);
TraceLine event_line(std::chrono::nanoseconds since_origin, std::string port, char direction,
                     std::string event);

// The lines a test expects, each added with its exact time on the machine's clock, in the
// order the trace gives them: by time, and in the order added at the same time.
class ExpectedTrace {
public:
    void add_bytes(std::chrono::nanoseconds at, std::string port, char direction,
                   std::string_view bytes);
    void add_event(std::chrono::nanoseconds at, std::string port, char direction,
                   std::string event);
    // Timed from the earliest line added.
    std::vector<TraceLine> lines() const;

private:
    struct Timed {
        std::chrono::nanoseconds at;
        TraceLine line;
    };
    std::vector<Timed> m_lines;
};

// "on" or "off", as the trace shows a modem line.
const char *on_off(bool on);

// The file's lines as they are, header first.
std::vector<std::string> trace_text_lines(const std::string &path);
// The lines after the header, parsed; a line that does not parse fails the test.
std::vector<TraceLine> read_trace(const std::string &path);

}  // namespace test_support
