#pragma once
// The host lines behind COM1 to COM4, as the machine's port table gives them.

#include <array>
#include <memory>

#include "platform/host/lines/port_config.h"
#include "platform/serial_line.h"

namespace pc::host {

// The line behind one port of the table, opened now: a found port is named first, and a port
// that cannot be had (a bad value, nothing set or found, a line that does not open) gives its
// reason on standard error and no line.
std::unique_ptr<SerialLine> open_serial_line(const PortChoice &choice);

// What opens each of COM1 to COM4 when the program first reaches for it; none for a port set
// to none. The port file's lines that name no port are reported now.
std::array<SerialLineOpener, 4> serial_line_openers(const PortTable &table);

}  // namespace pc::host
