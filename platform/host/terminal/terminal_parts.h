#pragma once
// The host's user-facing parts of the virtual PC: each factory builds the backend for one
// device from what the host offers. The start-up puts them together.

#include <memory>

#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/speaker.h"

namespace pc::host {

// Standard output, a screen or a file or pipe, shown through the code page 866 glyph table in
// the locale's encoding (or as written, for SERIAL_SCREEN=cp866).
std::unique_ptr<Console> make_console();
// The user's terminal in raw mode (restored on every way out), or standard input's bytes.
std::unique_ptr<Keyboard> make_keyboard();
// The PC speaker's input device, the terminal bell, or silence.
std::unique_ptr<Speaker> make_speaker();

}  // namespace pc::host
