#pragma once
// Turns the bytes a terminal sends for typed keys into DOS key codes: printable ASCII as
// itself, UTF-8 characters as their code page 866 byte (dropped when the code page lacks
// them), control keys as their control codes, and function and cursor keys as 0 followed by
// the PC scan code. Escape sequences come in the forms terminal emulators, terminal
// multiplexers and the Linux console send; a modifier (Shift, Ctrl, Alt) is dropped and the
// plain key delivered; a sequence not known here is dropped whole.
//
// A lone Esc is told from the start of a sequence by time: an Esc that nothing has followed
// for escape_timeout is the Esc key. The decoder keeps no clock of its own: every call says
// when its bytes arrived or what time it is now.

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "platform/clock.h"

namespace pc::host {

class KeyDecoder {
public:
    static constexpr Nanos escape_timeout = std::chrono::milliseconds(50);

    // Bytes from the terminal that arrived at `arrival`.
    void feed(std::span<const uint8_t> bytes, Nanos arrival);
    // Settles a sequence that has waited escape_timeout by `now`: a lone Esc becomes the Esc
    // key, an unfinished sequence is dropped.
    void settle(Nanos now);
    bool key_waiting() const { return !m_keys.empty(); }
    // True when `code` waits among the keys as a key of its own (not as an extended key's
    // scan code).
    bool holds_key(uint8_t code) const;
    // The next key code; only when key_waiting().
    uint8_t next_key();
    // True while an Esc or an unfinished sequence waits for what follows.
    bool sequence_pending() const { return m_sequence != Sequence::none; }
    // When settle() will have something to do; `never` while no sequence is pending.
    Nanos deadline() const;

private:
    enum class Sequence { none, escape, csi, linux_function_key, ss3 };

    void feed_byte(uint8_t byte, Nanos arrival);
    void ground_byte(uint8_t byte, Nanos arrival);
    void escape_byte(uint8_t byte, Nanos arrival);
    void csi_byte(uint8_t byte, Nanos arrival);
    void linux_function_key_byte(uint8_t byte, Nanos arrival);
    void ss3_byte(uint8_t byte, Nanos arrival);
    bool collect_parameter(uint8_t byte);
    void abandon_sequence(uint8_t byte, Nanos arrival);
    void finish_csi(uint8_t final_byte);
    void finish_ss3(uint8_t final_byte);
    bool utf8_byte(uint8_t byte);
    void finish_utf8();
    void emit(uint8_t code) { m_keys.push_back(code); }
    void emit_extended(uint8_t scan_code);

    std::deque<uint8_t> m_keys;
    Sequence m_sequence = Sequence::none;
    Nanos m_sequence_start{};
    std::string m_parameters;
    bool m_parameters_overflow = false;
    std::array<char, 4> m_utf8{};
    unsigned m_utf8_length = 0;  // bytes the pending character has in all; 0 when none
    unsigned m_utf8_count = 0;   // bytes of it seen so far
};

}  // namespace pc::host
