#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/waiting.h"

namespace unitsim {

enum class Mode { load, device };
enum class LineChoice { pty, serial, tcp };

struct Options {
    Mode mode = Mode::load;
    LineChoice line = LineChoice::pty;
    std::string serial_path;
    std::uint16_t tcp_port = 0;
    std::optional<long> baud;
    // The silence that ends the run once bytes have come. Unset: load mode waits
    // default_quiet; device mode stays on the line until the other side closes it.
    std::optional<Milliseconds> quiet;
    std::optional<Milliseconds> wait;  // give up when the other side sends nothing this long
    std::string save_path;             // load: where the image goes
    std::string send_path;             // device: the file to send
    std::optional<std::size_t> pattern_count;
    std::optional<Milliseconds> after;  // device: start sending this long after start-up
    std::string save_received_path;
};

enum class ParseOutcome { run, help, error };

struct ParsedCommandLine {
    ParseOutcome outcome = ParseOutcome::error;
    Options options;
    std::string error;
};

ParsedCommandLine parse_command_line(int argc, char *argv[]);
const char *usage_text();

inline constexpr long default_baud = 4800;
inline constexpr Milliseconds default_quiet{1000};

}  // namespace unitsim
