#include "platform/host/terminal/key_decoder.h"

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/host/terminal/screen_glyphs.h"

namespace pc::host {
namespace {

constexpr uint8_t esc = 0x1B;
constexpr uint8_t enter = 13;
constexpr uint8_t backspace = 8;
constexpr uint8_t delete_byte = 0x7F;  // what a terminal sends for Backspace
constexpr uint8_t line_feed = 0x0A;
constexpr uint8_t ctrl_at_scan_code = 0x03;  // Ctrl-@ (NUL) reads as 0, 3 on a PC

// The longest parameter string a key sequence carries ("1;5", "24;8"); a longer one is no key.
constexpr std::size_t max_parameters = 16;

namespace scan {
constexpr uint8_t f1 = 0x3B, f2 = 0x3C, f3 = 0x3D, f4 = 0x3E, f5 = 0x3F, f6 = 0x40, f7 = 0x41,
                  f8 = 0x42, f9 = 0x43, f10 = 0x44, f11 = 0x85, f12 = 0x86;
constexpr uint8_t home = 0x47, up = 0x48, page_up = 0x49, left = 0x4B, right = 0x4D, end = 0x4F,
                  down = 0x50, page_down = 0x51, insert = 0x52, del = 0x53;
}  // namespace scan

bool is_parameter_byte(uint8_t byte) { return byte >= 0x20 && byte <= 0x3F; }
bool is_final_byte(uint8_t byte) { return byte >= 0x40 && byte <= 0x7E; }

template <typename Key>
struct KeyEntry {
    Key key;
    uint8_t scan_code;
};

template <typename Key, std::size_t size>
std::optional<uint8_t> look_up(const KeyEntry<Key> (&table)[size], Key key)
{
    for (const KeyEntry<Key> &entry : table) {
        if (entry.key == key)
            return entry.scan_code;
    }
    return std::nullopt;
}

// "ESC [ n ~": the key numbers of the VT220 editing and function keys (7 and 8 as Home and
// End on some terminals).
constexpr KeyEntry<int> numbered_keys[] = {
    {1, scan::home},      {2, scan::insert}, {3, scan::del},  {4, scan::end},  {5, scan::page_up},
    {6, scan::page_down}, {7, scan::home},   {8, scan::end},  {11, scan::f1},  {12, scan::f2},
    {13, scan::f3},       {14, scan::f4},    {15, scan::f5},  {17, scan::f6},  {18, scan::f7},
    {19, scan::f8},       {20, scan::f9},    {21, scan::f10}, {23, scan::f11}, {24, scan::f12},
};

// "ESC [ A", "ESC O A" and their kind: cursor keys, Home, End and F1 to F4 by final letter.
constexpr KeyEntry<uint8_t> lettered_keys[] = {
    {'A', scan::up},  {'B', scan::down}, {'C', scan::right}, {'D', scan::left}, {'H', scan::home},
    {'F', scan::end}, {'P', scan::f1},   {'Q', scan::f2},    {'R', scan::f3},   {'S', scan::f4},
};

// "ESC O p" and the rest: the numeric keypad in application mode, as the characters on it.
std::optional<uint8_t> keypad_character(uint8_t final_byte)
{
    if (final_byte >= 'j' && final_byte <= 'y')
        return static_cast<uint8_t>(final_byte - 'j' + '*');  // * + , - . / 0 ... 9
    if (final_byte == 'M')
        return enter;
    if (final_byte == 'X')
        return '=';
    return std::nullopt;
}

// The leading number of a parameter string ("15;2" -> 15); nothing when it holds other
// characters than digits and semicolons, as the replies and private forms do.
std::optional<int> leading_number(const std::string &parameters, int when_empty)
{
    int number = 0;
    bool seen_digit = false;
    bool in_first = true;
    for (char c : parameters) {
        if (c == ';') {
            in_first = false;
        } else if (c >= '0' && c <= '9') {
            if (in_first && number < 1000) {
                number = number * 10 + (c - '0');
                seen_digit = true;
            }
        } else {
            return std::nullopt;
        }
    }
    return seen_digit ? number : when_empty;
}

unsigned utf8_length(uint8_t lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

bool is_utf8_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

void KeyDecoder::feed(std::span<const uint8_t> bytes, Nanos arrival)
{
    for (uint8_t byte : bytes)
        feed_byte(byte, arrival);
}

void KeyDecoder::settle(Nanos now)
{
    if (m_sequence == Sequence::none || now - m_sequence_start < escape_timeout)
        return;
    if (m_sequence == Sequence::escape)
        emit(esc);
    m_sequence = Sequence::none;
}

uint8_t KeyDecoder::next_key()
{
    uint8_t code = m_keys.front();
    m_keys.pop_front();
    return code;
}

bool KeyDecoder::holds_key(uint8_t code) const
{
    for (size_t index = 0; index < m_keys.size(); ++index) {
        if (m_keys[index] == 0)
            ++index;  // an extended key: its scan code follows
        else if (m_keys[index] == code)
            return true;
    }
    return false;
}

Nanos KeyDecoder::deadline() const
{
    return m_sequence == Sequence::none ? never : m_sequence_start + escape_timeout;
}

void KeyDecoder::feed_byte(uint8_t byte, Nanos arrival)
{
    settle(arrival);
    switch (m_sequence) {
    case Sequence::none: ground_byte(byte, arrival); break;
    case Sequence::escape: escape_byte(byte, arrival); break;
    case Sequence::csi: csi_byte(byte, arrival); break;
    case Sequence::linux_function_key: linux_function_key_byte(byte, arrival); break;
    case Sequence::ss3: ss3_byte(byte, arrival); break;
    }
}

void KeyDecoder::ground_byte(uint8_t byte, Nanos arrival)
{
    if (utf8_byte(byte))
        return;
    if (byte == esc) {
        m_sequence = Sequence::escape;
        m_sequence_start = arrival;
    } else if (byte == 0) {
        emit_extended(ctrl_at_scan_code);
    } else if (byte == delete_byte) {
        emit(backspace);
    } else if (byte == line_feed) {
        emit(enter);
    } else if (byte < 0x80) {
        emit(byte);
    } else if (unsigned length = utf8_length(byte)) {
        m_utf8[0] = static_cast<char>(byte);
        m_utf8_length = length;
        m_utf8_count = 1;
    }
    // Anything else is no character: a stray continuation byte or an invalid lead byte.
}

void KeyDecoder::escape_byte(uint8_t byte, Nanos arrival)
{
    m_parameters.clear();
    m_parameters_overflow = false;
    if (byte == '[') {
        m_sequence = Sequence::csi;
    } else if (byte == 'O') {
        m_sequence = Sequence::ss3;
    } else {
        // Alt with a key: the key alone. A second Esc begins a sequence of its own (Alt with
        // a cursor key, on some terminals).
        m_sequence = Sequence::none;
        ground_byte(byte, arrival);
    }
}

void KeyDecoder::csi_byte(uint8_t byte, Nanos arrival)
{
    if (byte == '[' && m_parameters.empty() && !m_parameters_overflow) {
        m_sequence = Sequence::linux_function_key;
    } else if (collect_parameter(byte)) {
        return;
    } else if (is_final_byte(byte)) {
        m_sequence = Sequence::none;
        if (!m_parameters_overflow)
            finish_csi(byte);
    } else {
        abandon_sequence(byte, arrival);
    }
}

void KeyDecoder::linux_function_key_byte(uint8_t byte, Nanos arrival)
{
    if (!is_final_byte(byte)) {
        abandon_sequence(byte, arrival);
        return;
    }
    m_sequence = Sequence::none;
    if (byte >= 'A' && byte <= 'E')
        emit_extended(static_cast<uint8_t>(scan::f1 + (byte - 'A')));
}

void KeyDecoder::ss3_byte(uint8_t byte, Nanos arrival)
{
    if (collect_parameter(byte))
        return;
    if (!is_final_byte(byte)) {
        abandon_sequence(byte, arrival);
        return;
    }
    m_sequence = Sequence::none;
    if (!m_parameters_overflow)
        finish_ss3(byte);
}

bool KeyDecoder::collect_parameter(uint8_t byte)
{
    if (!is_parameter_byte(byte))
        return false;
    if (m_parameters.size() < max_parameters)
        m_parameters.push_back(static_cast<char>(byte));
    else
        m_parameters_overflow = true;
    return true;
}

// A byte that cannot continue the sequence: the sequence so far is dropped, the byte counts
// on its own (an Esc among them starts the next sequence).
void KeyDecoder::abandon_sequence(uint8_t byte, Nanos arrival)
{
    m_sequence = Sequence::none;
    ground_byte(byte, arrival);
}

void KeyDecoder::finish_csi(uint8_t final_byte)
{
    std::optional<uint8_t> scan_code;
    if (final_byte == '~' || final_byte == '^' || final_byte == '$' || final_byte == '@') {
        // '^', '$' and '@' are the same keys with Ctrl and Shift on some terminals.
        if (auto number = leading_number(m_parameters, 0))
            scan_code = look_up(numbered_keys, *number);
    } else if (auto number = leading_number(m_parameters, 1); number == 1) {
        // "ESC [ 1 ; 5 A" is Up with Ctrl; a first number other than 1 is a reply, no key.
        scan_code = look_up(lettered_keys, final_byte);
    }
    if (scan_code)
        emit_extended(*scan_code);
}

void KeyDecoder::finish_ss3(uint8_t final_byte)
{
    if (!leading_number(m_parameters, 0).has_value())
        return;
    if (auto scan_code = look_up(lettered_keys, final_byte))
        emit_extended(*scan_code);
    else if (auto character = keypad_character(final_byte))
        emit(*character);
}

// Takes the byte when it continues a pending UTF-8 character. A pending character that the
// byte does not continue is dropped, and the byte is left to the caller.
bool KeyDecoder::utf8_byte(uint8_t byte)
{
    if (m_utf8_length == 0)
        return false;
    if (!is_utf8_continuation(byte)) {
        m_utf8_length = 0;
        return false;
    }
    m_utf8[m_utf8_count++] = static_cast<char>(byte);
    if (m_utf8_count == m_utf8_length)
        finish_utf8();
    return true;
}

// A typed character becomes the byte of the code page's upper half (0x80-0xFF, its letters and
// symbols) whose screen glyph has exactly this UTF-8 form: an overlong form or a surrogate
// matches none, and a character the code page lacks is dropped. The lower half is ASCII: the
// glyph a control byte shows (the smiley of 0x01) is not that byte when typed.
void KeyDecoder::finish_utf8()
{
    const std::string_view typed(m_utf8.data(), m_utf8_length);
    m_utf8_length = 0;
    for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
        const auto code = static_cast<uint8_t>(byte);
        if (utf8_encode(screen_glyph(code)) == typed) {
            emit(code);
            return;
        }
    }
}

void KeyDecoder::emit_extended(uint8_t scan_code)
{
    emit(0);
    emit(scan_code);
}

}  // namespace pc::host
