// The screen under any bytes, for terminals of many encodings: no control byte but bell,
// backspace, line feed and carriage return ever reaches the terminal (so no escape sequence),
// no glyph becomes '?', a UTF-8 terminal gets valid UTF-8 holding exactly the PC's glyphs, and
// an ISO 8859 terminal no C1 control.
//
// Input: one byte choosing the terminal's encoding from a list, then the bytes written to the
// screen; or 0xFF, an encoding name of the input's own ending in a zero byte, then the bytes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/host/terminal/screen_glyphs.h"

namespace {

using pc::host::ScreenRenderer;

// Encodings as nl_langinfo(CODESET) names them, some stateful or multi-byte, one unknown.
constexpr std::array<std::string_view, 12> codesets{
    "UTF-8",  "utf8",  "ANSI_X3.4-1968", "KOI8-R", "ISO-8859-5", "ISO-8859-1",
    "CP1251", "CP866", "ISO-2022-JP",    "UTF-7",  "UTF-16",     "NO-SUCH-CODESET",
};

enum class Family { utf8, iso8859, ascii, other };

Family family_of(std::string_view codeset)
{
    if (codeset == "UTF-8" || codeset == "utf8")
        return Family::utf8;
    if (codeset.starts_with("ISO-8859-"))
        return Family::iso8859;
    if (codeset == "ANSI_X3.4-1968" || codeset == "NO-SUCH-CODESET")
        return Family::ascii;
    return Family::other;
}

const ScreenRenderer &renderer(size_t index)
{
    static std::map<size_t, std::unique_ptr<ScreenRenderer>> built;
    auto &slot = built[index];
    if (!slot)
        slot = std::make_unique<ScreenRenderer>(codesets[index]);
    return *slot;
}

bool is_allowed_control(uint8_t byte) { return byte == 7 || byte == 8 || byte == 10 || byte == 13; }

void check_no_controls(std::string_view text)
{
    for (char c : text) {
        auto byte = static_cast<uint8_t>(c);
        FUZZ_CHECK(byte != 0x1B);
        FUZZ_CHECK((byte >= 0x20 && byte != 0x7F) || is_allowed_control(byte));
    }
}

// The code points of valid UTF-8 (no overlong form, no surrogate); nothing when invalid.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text)
{
    std::vector<char32_t> points;
    for (size_t i = 0; i < text.size();) {
        auto lead = static_cast<uint8_t>(text[i]);
        size_t length = lead < 0x80                    ? 1
                        : lead >= 0xC2 && lead <= 0xDF ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
        if (length == 0 || i + length > text.size())
            return std::nullopt;
        char32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            auto byte = static_cast<uint8_t>(text[i + k]);
            if ((byte & 0xC0) != 0x80)
                return std::nullopt;
            point = point << 6 | (byte & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return std::nullopt;
        points.push_back(point);
        i += length;
    }
    return points;
}

std::vector<char32_t> expected_points(std::span<const uint8_t> bytes)
{
    std::vector<char32_t> points;
    for (uint8_t byte : bytes)
        points.push_back(pc::host::is_screen_control(byte) ? byte : pc::host::screen_glyph(byte));
    return points;
}

void check_family(Family family, std::string_view out, std::span<const uint8_t> bytes)
{
    switch (family) {
    case Family::utf8: {
        std::optional<std::vector<char32_t>> points = decode_utf8(out);
        FUZZ_CHECK(points.has_value());
        FUZZ_CHECK(*points == expected_points(bytes));
        break;
    }
    case Family::iso8859:
        for (char c : out)
            FUZZ_CHECK(static_cast<uint8_t>(c) < 0x80 || static_cast<uint8_t>(c) >= 0xA0);
        break;
    case Family::ascii:
        for (char c : out)
            FUZZ_CHECK(static_cast<uint8_t>(c) < 0x80);
        break;
    case Family::other: break;
    }
}

void check_rendering(const ScreenRenderer &screen, std::span<const uint8_t> bytes,
                     std::optional<Family> family)
{
    std::string out;
    screen.render(bytes, out);
    check_no_controls(out);
    if (family)
        check_family(*family, out, bytes);

    std::string one_by_one;
    for (uint8_t byte : bytes) {
        std::string_view text = screen.text(byte);
        FUZZ_CHECK(!text.empty());
        FUZZ_CHECK(pc::host::is_screen_control(byte) == is_allowed_control(byte));
        if (is_allowed_control(byte))
            FUZZ_CHECK(text == std::string_view(reinterpret_cast<const char *>(&byte), 1));
        // A glyph a locale's encoding lacks has its ASCII form. (Any name iconv takes may be an
        // encoding whose own stand-in for a missing character is the byte '?', EBCDIC's SUB.)
        if (family && byte != '?')
            FUZZ_CHECK(text != "?");
        one_by_one += text;
    }
    FUZZ_CHECK(one_by_one == out);
}

// Any name a locale might report: whatever it is, no control reaches the terminal.
void check_named_codeset(std::span<const uint8_t> input)
{
    const auto *begin = reinterpret_cast<const char *>(input.data());
    const std::string name(begin, strnlen(begin, input.size()));
    const std::span<const uint8_t> bytes = input.subspan(std::min(input.size(), name.size() + 1));
    check_rendering(ScreenRenderer(name), bytes, std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] == 0xFF) {
        check_named_codeset(rest);
        return 0;
    }
    const size_t index = data[0] % codesets.size();
    check_rendering(renderer(index), rest, family_of(codesets[index]));
    return 0;
}
