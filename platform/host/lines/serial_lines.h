#pragma once
// The host lines behind COM1 to COM4, as the machine's port configuration gives them.

#include <array>
#include <memory>

#include "platform/host/lines/port_config.h"
#include "platform/serial_line.h"

namespace pc::host {

// COM1 to COM4 as the port table gives them; a port that cannot be had is reported once on
// standard error and left empty.
std::array<std::unique_ptr<SerialLine>, 4> make_serial_lines(const PortTable &table);

}  // namespace pc::host
