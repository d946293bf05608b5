#pragma once
// How the PC's text screen shows each byte: the code page 866 glyph table, rendered in the
// encoding of the user's terminal. Bell, backspace, line feed and carriage return keep their
// control meaning; every other byte becomes a printable glyph, so no byte the program writes
// (whatever arrived on a serial line) reaches the terminal as a control or escape sequence:
// C0 controls, DEL and, in a single-byte charset, the C1 range 0x80-0x9F are never sent. A
// glyph the terminal's encoding lacks is shown by its ASCII form (Cyrillic transliterated,
// box drawing as + - |), never as '?'.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pc::host {

// The glyph of `byte` on the PC screen as a Unicode code point (0x00 shows as a blank).
char32_t screen_glyph(uint8_t byte);

// The four control bytes the screen acts on instead of drawing a glyph.
bool is_screen_control(uint8_t byte);

// A glyph in printable ASCII, for an encoding that lacks it: a Cyrillic letter transliterated
// (GOST 7.79 system B, without its context rules: reversible letter by letter), box drawing
// as + - = |, the other symbols as a like-looking character. Every glyph of screen_glyph() has
// one; any other code point gives an empty text.
std::string ascii_form(char32_t glyph);

class ScreenRenderer {
public:
    // For a terminal whose character encoding is `codeset` (as nl_langinfo(CODESET) names it).
    // A glyph the encoding lacks shows in its ASCII form, as does one whose text would take
    // more than text_room bytes; an unknown encoding is treated as ASCII.
    explicit ScreenRenderer(std::string_view codeset);

    // What the terminal is sent for `byte`.
    std::string_view text(uint8_t byte) const
    {
        const Text &entry = m_text[byte];
        return {entry.bytes.data(), entry.size};
    }
    // Appends the terminal text of `bytes` to `out` (by render_into()).
    void render(std::span<const uint8_t> bytes, std::string &out) const;

    // The bytes render_into() may touch for `count` bytes of the program's.
    size_t room_for(size_t count) const { return count * m_longest + sizeof(Text); }
    // Writes the terminal text of `bytes` from `out`, which has room_for(bytes.size()) bytes;
    // returns the end of the text. Each glyph is copied as a whole table entry, so bytes past
    // the end may be written.
    char *render_into(std::span<const uint8_t> bytes, char *out) const;

    static constexpr size_t text_room = 7;

private:
    // One byte's text in a fixed entry of eight bytes, copied as a whole.
    struct Text {
        std::array<char, text_room> bytes{};
        uint8_t size = 0;
    };
    static_assert(sizeof(Text) == text_room + 1, "an entry is copied as one word");

    void set_text(uint8_t byte, std::string_view text);

    std::array<Text, 256> m_text;
    size_t m_longest = 1;  // the longest text of a byte
};

// Encodes one code point as UTF-8.
std::string utf8_encode(char32_t code_point);

}  // namespace pc::host
