#pragma once
// Texts that come from outside the program (file and device names, USB strings, process names,
// a peer's texts, lines of a file) are shown to the user only through shown_safely(), so that
// none of their bytes reaches a terminal as a control sequence.

#include <string>
#include <string_view>

namespace pc::posix {

// A C0 control or DEL: a byte that ASCII makes a control.
constexpr bool is_ascii_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// `text` with every control character (C0, DEL, the C1 range) and every byte that is not part
// of valid UTF-8 written as \xNN; a backslash is written as \\ so that the form reads back
// unambiguously. Printable UTF-8, Cyrillic included, passes unchanged.
std::string shown_safely(std::string_view text);

}  // namespace pc::posix
