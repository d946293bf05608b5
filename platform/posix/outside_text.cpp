#include "platform/posix/outside_text.h"

#include <cstdint>

namespace pc::posix {
namespace {

void append_escaped(std::string &out, unsigned char byte)
{
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts `text`, or 0 when it does not start one
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, a value past
// U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!is_continuation(byte))
            return 0;
        value = (value << 6) | (byte & 0x3F);
    }
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (overlong || surrogate || value > 0x10FFFF)
        return 0;
    return length;
}

// A C1 control (U+0080 to U+009F) is two bytes, 0xC2 then 0x80 to 0x9F: some terminals act
// on it as on ESC and a letter.
bool is_c1_control(std::string_view sequence)
{
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
           static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

}  // namespace

std::string shown_safely(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text[0]);
        if (byte == '\\') {
            out += "\\\\";
            text.remove_prefix(1);
        } else if (is_ascii_control(byte)) {
            append_escaped(out, byte);
            text.remove_prefix(1);
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
            text.remove_prefix(1);
        } else if (const std::size_t length = utf8_sequence_length(text);
                   length != 0 && !is_c1_control(text.substr(0, length))) {
            out += text.substr(0, length);
            text.remove_prefix(length);
        } else {
            const std::size_t bytes = length != 0 ? length : 1;
            for (std::size_t i = 0; i < bytes; ++i)
                append_escaped(out, static_cast<unsigned char>(text[i]));
            text.remove_prefix(bytes);
        }
    }
    return out;
}

}  // namespace pc::posix
