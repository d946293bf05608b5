#pragma once
// The host lines behind COM1 to COM4, as the machine's port table gives them.

#include <array>
#include <memory>

#include "platform/host/lines/port_config.h"
#include "platform/serial_line.h"

namespace pc::host {

// The line behind one port of the table, opened now and named once it is, and a port
// that cannot be had (a bad value, nothing set or found, a line that does not open) gives its
// reason on standard error and no line.
std::unique_ptr<SerialLine> open_serial_line(const PortChoice &choice);

// The line a port was opened on, said once: "COM2: /dev/ttyUSB0 (FT232R USB UART, serial
// A1B2C3), from ~/.config/serial-tools/ports:3"; a found port says how to choose another.
std::string line_in_use_news(const PortChoice &choice);

// Whether the table gives the machine any port at all: one set to something other than none,
// or found.
bool has_any_port(const PortTable &table);

// What opens each of COM1 to COM4 when the program first reaches for it; none for a port set
// to none. The port file's lines that name no port are reported now. A table without any
// port gives no opener at all, so that the machine has no serial port (its BIOS lists none),
// and says now how to set one.
std::array<SerialLineOpener, 4> serial_line_openers(const PortTable &table);

}  // namespace pc::host
