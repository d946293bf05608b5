/*
 * Writes the tool's messages to the two standard streams and formats the counts and bytes they
 * carry.
 */
#include "tools/report.h"

#include <cstdio>

#include "tools/load_frame.h"

namespace unitsim {

void report(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void complain(const std::string &line) { std::fprintf(stderr, "unitsim: %s\n", line.c_str()); }

std::string byte_count_text(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string shown_byte(std::uint8_t byte)
{
    // The quoted form covers space (0x20) to '~' (0x7E), whatever the locale; 0x7F and above show
    // hex only.
    const bool printable = byte >= 0x20 && byte < 0x7F;
    return printable ? hex_byte(byte) + " '" + static_cast<char>(byte) + "'" : hex_byte(byte);
}

}  // namespace unitsim
