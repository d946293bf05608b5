/*
 * Turns a trace file into TraceLine values and builds the values a test expects, so that the two
 * lists compare directly. read_trace checks the header and passes each later line to parse_line,
 * which fills either bytes or event. ExpectedTrace collects lines with their nanosecond times;
 * lines() sorts them and counts time from the earliest. A wrong header, time format or text column
 * is reported as a gtest failure.
 */
#include "support/trace_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace test_support {

namespace {

bool is_hex_pair(std::string_view token)
{
    return token.size() == 2 && std::isxdigit(static_cast<unsigned char>(token[0])) &&
           std::isxdigit(static_cast<unsigned char>(token[1]));
}

long long parse_micros(const std::string &time)
{
    const size_t point = time.find('.');
    // Exactly six digits must follow the point: in 12.345678 the size 9 less the point's index 2
    // is 7.
    if (point == std::string::npos || time.size() - point != 7) {
        ADD_FAILURE() << "not a trace time: " << time;
        return 0;
    }
    // The sign is taken off first, because -0 seconds would lose it: -0.250000 gives 0 * 1000000 +
    // 250000, then -250000.
    const bool negative = time[0] == '-';
    const long long seconds = std::stoll(time.substr(negative ? 1 : 0, point));
    const long long micros = seconds * 1000000 + std::stoll(time.substr(point + 1));
    return negative ? -micros : micros;
}

// "E6 20 00     |. .|": the bytes from the hex pairs; the text between the bars must show
// them as printable ASCII or dots.
std::string parse_bytes(const std::string &rest)
{
    std::istringstream tokens(rest.substr(0, rest.find('|')));
    std::string bytes;
    for (std::string token; tokens >> token;)
        bytes += static_cast<char>(std::stoi(token, nullptr, 16));
    // Rebuilds the text column from the bytes: 48 00 7F has to appear as |H..| in the line.
    std::string shown;
    for (char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        shown += (code >= 0x20 && code < 0x7F) ? byte : '.';
    }
    EXPECT_NE(rest.find("|" + shown + "|"), std::string::npos) << rest;
    return bytes;
}

TraceLine parse_line(const std::string &text)
{
    std::istringstream fields(text);
    std::string time;
    TraceLine line;
    fields >> time >> line.port >> line.direction;
    line.micros = parse_micros(time);
    std::string rest;
    std::getline(fields >> std::ws, rest);
    // Two hex digits and a blank mark a line of bytes; "settings 4800 8N1" fails at its first
    // letter and is kept as an event.
    if (is_hex_pair(rest.substr(0, 2)) && rest.size() > 2 && rest[2] == ' ')
        line.bytes = parse_bytes(rest);
    else
        line.event = rest;
    return line;
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const TraceLine &line)
{
    out << line.micros << " " << line.port << " " << line.direction << " ";
    if (!line.event.empty())
        return out << line.event;
    // A char may be signed, so E6 would widen to FFFFFFE6; the mask keeps the low byte.
    for (char byte : line.bytes)
        out << std::hex << (static_cast<unsigned>(byte) & 0xFF) << std::dec << " ";
    return out;
}

long long trace_micros(std::chrono::nanoseconds since_origin)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(since_origin).count();
}

TraceLine bytes_line(std::chrono::nanoseconds since_origin, std::string port, char direction,
                     std::string_view bytes)
{
    return TraceLine{
        trace_micros(since_origin), std::move(port), direction, std::string(bytes), {}};
}

TraceLine event_line(std::chrono::nanoseconds since_origin, std::string port, char direction,
                     std::string event)
{
    return TraceLine{trace_micros(since_origin), std::move(port), direction, {}, std::move(event)};
}

void ExpectedTrace::add_bytes(std::chrono::nanoseconds at, std::string port, char direction,
                              std::string_view bytes)
{
    m_lines.push_back(Timed{at, bytes_line(at, std::move(port), direction, bytes)});
}

void ExpectedTrace::add_event(std::chrono::nanoseconds at, std::string port, char direction,
                              std::string event)
{
    m_lines.push_back(Timed{at, event_line(at, std::move(port), direction, std::move(event))});
}

std::vector<TraceLine> ExpectedTrace::lines() const
{
    std::vector<Timed> ordered = m_lines;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Timed &a, const Timed &b) { return a.at < b.at; });
    std::vector<TraceLine> lines;
    for (const Timed &timed : ordered) {
        TraceLine line = timed.line;
        // The difference is taken in nanoseconds and cut to microseconds afterwards. Lines at 1900
        // and 3100 ns are 1200 ns apart and give 1, where cutting each time first would give 3 - 1
        // = 2.
        line.micros = trace_micros(timed.at - ordered.front().at);
        lines.push_back(line);
    }
    return lines;
}

const char *on_off(bool on) { return on ? "on" : "off"; }

std::vector<std::string> trace_text_lines(const std::string &path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

std::vector<TraceLine> read_trace(const std::string &path)
{
    std::vector<std::string> text = trace_text_lines(path);
    std::vector<TraceLine> lines;
    // A missing or empty file gives an empty list and no failure here; the caller's comparison has
    // to notice it.
    if (text.empty())
        return lines;
    EXPECT_EQ(text.front().rfind("# serial line trace, start ", 0), 0u) << text.front();
    for (size_t index = 1; index < text.size(); ++index)
        lines.push_back(parse_line(text[index]));
    return lines;
}

}  // namespace test_support
