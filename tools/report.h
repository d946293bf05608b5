#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace unitsim {

// One fact per line on standard output, flushed at once so a reader at the other end of a pipe
// sees it as it happens.
void report(const std::string &line);
// Trouble that stops the tool, on standard error.
void complain(const std::string &line);

std::string byte_count_text(std::size_t count);  // "1 byte", "300 bytes"
std::string shown_byte(std::uint8_t byte);       // "0x61 'a'", "0x0A"

}  // namespace unitsim
