#include "platform/host/terminal/screen_glyphs.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <span>

#include <iconv.h>

#include "platform/posix/outside_text.h"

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

// Cyrillic capitals А to Я in GOST 7.79 system B; Ц is always "Cz" (the standard writes "C"
// before i, e, y and j, which a byte-by-byte rendering cannot see). A small letter has the
// same form in small letters.
constexpr std::string_view cyrillic_capital_forms[] = {
    "A", "B", "V", "G", "D", "E", "Zh", "Z",  "I",  "J",   "K",  "L",  "M", "N",  "O",  "P",
    "R", "S", "T", "U", "F", "X", "Cz", "Ch", "Sh", "Shh", "``", "Y`", "`", "E`", "Yu", "Ya",
};
static_assert(std::size(cyrillic_capital_forms) == 32, "А to Я");
constexpr char32_t cyrillic_capital_a = U'А';
constexpr char32_t cyrillic_small_a = U'а';
constexpr char32_t small_of_extra_capital = U'ё' - U'Ё';  // the same for Є, Ї and Ў

struct AsciiForm {
    char32_t glyph;
    std::string_view form;
};

// The letters beyond А to Я that code page 866 has, as capitals.
constexpr AsciiForm extra_capital_forms[] = {
    {U'Ё', "Yo"}, {U'Є', "Ye"}, {U'Ї', "Yi"}, {U'Ў', "U`"},
};

// The screen's symbols that are neither letters nor box drawing.
constexpr AsciiForm symbol_forms[] = {
    {U'☺', "o"}, {U'☻', "O"}, {U'♥', "*"}, {U'♦', "*"}, {U'♣', "*"}, {U'♠', "*"},
    {U'•', "*"}, {U'◘', "#"}, {U'○', "o"}, {U'◙', "#"}, {U'♂', "*"}, {U'♀', "*"},
    {U'♪', "*"}, {U'♫', "*"}, {U'☼', "*"}, {U'►', ">"}, {U'◄', "<"}, {U'↕', "|"},
    {U'‼', "!"}, {U'¶', "P"}, {U'§', "S"}, {U'▬', "-"}, {U'↨', "|"}, {U'↑', "^"},
    {U'↓', "v"}, {U'→', ">"}, {U'←', "<"}, {U'∟', "L"}, {U'↔', "-"}, {U'▲', "^"},
    {U'▼', "v"}, {U'⌂', "^"}, {U'░', "#"}, {U'▒', "#"}, {U'▓', "#"}, {U'█', "#"},
    {U'▄', "_"}, {U'▌', "|"}, {U'▐', "|"}, {U'▀', "-"}, {U'°', "o"}, {U'∙', "."},
    {U'·', "."}, {U'√', "v"}, {U'№', "No"}, {U'¤', "*"}, {U'■', "#"}, {U'\u00A0', " "},
};

// The box-drawing block: single and double lines; every other glyph there is a corner or a
// junction.
constexpr char32_t box_drawing_first = 0x2500;
constexpr char32_t box_drawing_last = 0x257F;
constexpr AsciiForm line_forms[] = {{U'─', "-"}, {U'═', "="}, {U'│', "|"}, {U'║', "|"}};

std::string_view find_form(std::span<const AsciiForm> forms, char32_t glyph)
{
    for (const AsciiForm &entry : forms) {
        if (entry.glyph == glyph)
            return entry.form;
    }
    return {};
}

std::string in_small_letters(std::string_view form)
{
    std::string small(form);
    for (char &c : small)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return small;
}

std::string cyrillic_form(char32_t glyph)
{
    if (glyph >= cyrillic_capital_a && glyph < cyrillic_capital_a + 32)
        return std::string(cyrillic_capital_forms[glyph - cyrillic_capital_a]);
    if (glyph >= cyrillic_small_a && glyph < cyrillic_small_a + 32)
        return in_small_letters(cyrillic_capital_forms[glyph - cyrillic_small_a]);
    if (std::string_view capital = find_form(extra_capital_forms, glyph); !capital.empty())
        return std::string(capital);
    return in_small_letters(find_form(extra_capital_forms, glyph - small_of_extra_capital));
}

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
        return posix::is_ascii_control(static_cast<unsigned char>(c));
    });
}

// Converts glyphs to the terminal's encoding: the ASCII form for a glyph it lacks, ASCII alone
// when the encoding is unknown.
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
        std::string text = usable() ? convert(utf8_encode(glyph)) : ascii_form(glyph);
        if (text.empty() || holds_terminal_control(text))
            return ascii_form(glyph);
        return text;
    }

private:
    bool usable() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Empty when the encoding has no such glyph, or gives only a stand-in for it (iconv counts
    // such a conversion as irreversible: some encodings put a '?' or SUB there).
    std::string convert(const std::string &utf8)
    {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
        char out[16];
        char *in_ptr = const_cast<char *>(utf8.data());
        size_t in_left = utf8.size();
        char *out_ptr = out;
        size_t out_left = sizeof out;
        constexpr auto failed = static_cast<size_t>(-1);
        if (iconv(m_cd, &in_ptr, &in_left, &out_ptr, &out_left) != 0)
            return {};
        if (iconv(m_cd, nullptr, nullptr, &out_ptr, &out_left) == failed)
            return {};
        return std::string(out, out_ptr);
    }

    iconv_t m_cd;
};

// The text of each byte: its control where the screen acts on it, else its glyph encoded.
template <typename Encode>
std::array<std::string, 256> texts_of(Encode encode)
{
    std::array<std::string, 256> texts;
    for (int byte = 0; byte < 256; ++byte) {
        const auto value = static_cast<uint8_t>(byte);
        texts[value] = is_screen_control(value) ? std::string(1, static_cast<char>(value))
                                                : encode(screen_glyph(value));
    }
    return texts;
}

}  // namespace

char32_t screen_glyph(uint8_t byte) { return cp866_glyphs[byte]; }

bool is_screen_control(uint8_t byte)
{
    return byte == '\a' || byte == '\b' || byte == '\n' || byte == '\r';
}

std::string ascii_form(char32_t glyph)
{
    if (glyph >= 0x20 && glyph < 0x7F)
        return std::string(1, static_cast<char>(glyph));
    if (glyph >= box_drawing_first && glyph <= box_drawing_last) {
        const std::string_view line = find_form(line_forms, glyph);
        return std::string(line.empty() ? "+" : line);
    }
    if (std::string_view symbol = find_form(symbol_forms, glyph); !symbol.empty())
        return std::string(symbol);
    return cyrillic_form(glyph);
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
    std::array<std::string, 256> texts;
    if (is_utf8(codeset)) {
        texts = texts_of(utf8_encode);
    } else {
        GlyphConverter converter(codeset);
        texts = texts_of(std::ref(converter));
    }
    for (int byte = 0; byte < 256; ++byte)
        set_text(static_cast<uint8_t>(byte), texts[static_cast<size_t>(byte)]);
}

void ScreenRenderer::set_text(uint8_t byte, std::string_view text)
{
    std::string form;
    if (text.size() > text_room) {
        form = ascii_form(screen_glyph(byte));
        text = form;
    }
    Text &entry = m_text[byte];
    std::copy(text.begin(), text.end(), entry.bytes.begin());
    entry.size = static_cast<uint8_t>(text.size());
    m_longest = std::max(m_longest, text.size());
}

void ScreenRenderer::render(std::span<const uint8_t> bytes, std::string &out) const
{
    const size_t start = out.size();
    out.resize(start + room_for(bytes.size()));
    const char *end = render_into(bytes, out.data() + start);
    out.resize(static_cast<size_t>(end - out.data()));
}

char *ScreenRenderer::render_into(std::span<const uint8_t> bytes, char *out) const
{
    for (uint8_t byte : bytes) {
        const Text &entry = m_text[byte];
        std::memcpy(out, &entry, sizeof entry);
        out += entry.size;
    }
    return out;
}

}  // namespace pc::host
