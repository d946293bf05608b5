#pragma once
// The host machine's parts: each factory builds the backend for one device of the virtual PC
// from what the host offers. The start-up (start.cpp) puts them together.

#include <array>
#include <memory>

#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/serial_line.h"
#include "platform/speaker.h"

namespace pc::host {

// Standard output: a screen rendered through the code page 866 glyph table, or a file or pipe.
std::unique_ptr<Console> make_console();
// The user's terminal in raw mode (restored on every way out), or standard input's bytes.
std::unique_ptr<Keyboard> make_keyboard();
// The PC speaker's input device, the terminal bell, or silence.
std::unique_ptr<Speaker> make_speaker();
// COM1 to COM4 as the COMn environment variables (or the host's own UARTs) give them; a port
// that cannot be had is reported once on standard error and left empty.
std::array<std::unique_ptr<SerialLine>, 4> make_serial_lines();

}  // namespace pc::host
