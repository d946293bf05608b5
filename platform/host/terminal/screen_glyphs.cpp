#include "platform/host/terminal/screen_glyphs.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <iconv.h>

namespace pc::host {
namespace {

// The PC's character generator for code page 866, 32 glyphs a row. The control range shows
// the PC's graphic symbols; 0x00 is a blank and 0xFF a no-break space.
constexpr char16_t cp866_glyphs[] = u" ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
                                    u" !\"#$%&'()*+,-./0123456789:;<=>?"
                                    u"@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"
                                    u"`abcdefghijklmnopqrstuvwxyz{|}~⌂"
                                    u"АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"
                                    u"абвгдежзийклмноп░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
                                    u"└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
                                    u"рстуфхцчшщъыьэюяЁёЄєЇїЎў°∙·√№¤■\u00A0";
static_assert(std::size(cp866_glyphs) == 256 + 1, "one glyph per byte");

constexpr char unrepresentable = '?';

bool is_utf8(std::string_view codeset)
{
    std::string name;
    for (char c : codeset) {
        if (c != '-' && c != '_')
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name == "utf8";
}

bool is_c1_control(unsigned char byte) { return byte >= 0x80 && byte <= 0x9F; }

// Text the terminal would act on rather than draw: a C0 control or DEL, or a single byte in
// 0x80-0x9F, which a terminal that honours 8-bit controls reads as C1 (0x90 DCS, 0x9C ST) even
// where a single-byte charset (KOI8-R) puts a glyph there. In a multi-byte encoding such bytes
// only occur inside a longer sequence. A stateful encoding adds escape sequences around what
// it converts; such a result is not used.
bool holds_terminal_control(std::string_view text)
{
    if (text.size() == 1 && is_c1_control(static_cast<unsigned char>(text[0])))
        return true;
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Converts glyphs to the terminal's encoding: '?' for a glyph it lacks, ASCII alone when the
// encoding is unknown.
class GlyphConverter {
public:
    explicit GlyphConverter(std::string_view codeset)
        : m_cd(iconv_open(std::string(codeset).c_str(), "UTF-8"))
    {
    }
    ~GlyphConverter()
    {
        if (usable())
            iconv_close(m_cd);
    }
    GlyphConverter(const GlyphConverter &) = delete;
    GlyphConverter &operator=(const GlyphConverter &) = delete;

    std::string operator()(char32_t glyph)
    {
        std::string text = usable() ? convert(utf8_encode(glyph)) : ascii_only(glyph);
        if (text.empty() || holds_terminal_control(text))
            return std::string(1, unrepresentable);
        return text;
    }

private:
    bool usable() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Empty when the encoding has no such glyph.
    std::string convert(const std::string &utf8)
    {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
        char out[16];
        char *in_ptr = const_cast<char *>(utf8.data());
        size_t in_left = utf8.size();
        char *out_ptr = out;
        size_t out_left = sizeof out;
        constexpr auto failed = static_cast<size_t>(-1);
        if (iconv(m_cd, &in_ptr, &in_left, &out_ptr, &out_left) == failed)
            return {};
        if (iconv(m_cd, nullptr, nullptr, &out_ptr, &out_left) == failed)
            return {};
        return std::string(out, out_ptr);
    }

    static std::string ascii_only(char32_t glyph)
    {
        if (glyph >= 0x20 && glyph < 0x7F)
            return std::string(1, static_cast<char>(glyph));
        return {};
    }

    iconv_t m_cd;
};

template <typename Encode>
void fill_texts(std::array<std::string, 256> &texts, Encode encode)
{
    for (int byte = 0; byte < 256; ++byte) {
        const auto value = static_cast<uint8_t>(byte);
        texts[value] = is_screen_control(value) ? std::string(1, static_cast<char>(value))
                                                : encode(screen_glyph(value));
    }
}

}  // namespace

char32_t screen_glyph(uint8_t byte) { return cp866_glyphs[byte]; }

bool is_screen_control(uint8_t byte)
{
    return byte == '\a' || byte == '\b' || byte == '\n' || byte == '\r';
}

std::string utf8_encode(char32_t code_point)
{
    std::string out;
    auto put = [&out](char32_t bits) { out += static_cast<char>(bits); };
    if (code_point < 0x80) {
        put(code_point);
    } else if (code_point < 0x800) {
        put(0xC0 | (code_point >> 6));
        put(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        put(0xE0 | (code_point >> 12));
        put(0x80 | ((code_point >> 6) & 0x3F));
        put(0x80 | (code_point & 0x3F));
    } else {
        put(0xF0 | (code_point >> 18));
        put(0x80 | ((code_point >> 12) & 0x3F));
        put(0x80 | ((code_point >> 6) & 0x3F));
        put(0x80 | (code_point & 0x3F));
    }
    return out;
}

ScreenRenderer::ScreenRenderer(std::string_view codeset)
{
    if (is_utf8(codeset)) {
        fill_texts(m_text, utf8_encode);
    } else {
        GlyphConverter converter(codeset);
        fill_texts(m_text, std::ref(converter));
    }
}

void ScreenRenderer::render(std::span<const uint8_t> bytes, std::string &out) const
{
    for (uint8_t byte : bytes)
        out += m_text[byte];
}

}  // namespace pc::host
