#include "platform/devices/pic8259.h"

#include <bit>

#include "platform/model_check.h"

namespace pc {

namespace {

constexpr uint16_t command_offset = 0;  // port 0x20: OCW2, OCW3; reads IRR or ISR
constexpr uint16_t mask_offset = 1;     // port 0x21: the interrupt mask register

// The BIOS leaves the timer (0), keyboard (1), cascade (2) and floppy (6) lines unmasked; the
// serial lines (3 and 4), the second parallel port (5) and the printer (7) stay masked.
constexpr uint8_t bios_mask = 0xB8;

constexpr uint8_t icw1_bit = 0x10;            // an initialisation word: not modelled, ignored
constexpr uint8_t ocw3_bit = 0x08;            // with icw1_bit clear: OCW3, else OCW2
constexpr uint8_t ocw2_eoi = 0x20;            // end of interrupt
constexpr uint8_t ocw2_specific = 0x40;       // ... for the line in bits 0-2
constexpr uint8_t ocw2_rotate = 0x80;         // rotating priorities: not modelled
constexpr uint8_t ocw3_read_register = 0x02;  // bit 0 then selects ISR (1) or IRR (0)
constexpr uint8_t ocw3_read_isr = 0x01;
constexpr uint8_t line_field = 0x07;

uint8_t bit(int line) { return static_cast<uint8_t>(1u << line); }

// The highest-priority (lowest-numbered) line set in `bits`.
std::optional<int> highest_priority(uint8_t bits)
{
    if (bits == 0)
        return std::nullopt;
    return std::countr_zero(bits);
}

}  // namespace

void Pic8259::reset()
{
    m_imr = bios_mask;
    m_isr = 0;
    m_read_select = ReadSelect::irr;
    update();
}

int Pic8259::connect(int line)
{
    model_check(line >= 0 && line < line_count, "a source is on one of the eight lines");
    m_sources.push_back(Source{line, false});
    return static_cast<int>(m_sources.size()) - 1;
}

[[gnu::hot]] void Pic8259::update()
{
    uint8_t requests = 0;
    for (const Source &source : m_sources) {
        if (source.requesting)
            requests |= bit(source.line);
    }
    m_irr = requests;
    m_pending_line = first_deliverable();
    check_pending_line();
}

// A pending line requests, is unmasked, and is of higher priority than every line in service.
void Pic8259::check_pending_line() const
{
    if (m_pending_line == no_line)
        return;
    const uint8_t line = bit(m_pending_line);
    model_check((m_irr & ~m_imr) & line, "the pending line requests and is unmasked");
    model_check((m_isr & (2 * line - 1)) == 0,
                "no line of equal or higher priority than the pending one is in service");
}

[[gnu::hot]] int Pic8259::first_deliverable() const
{
    std::optional<int> line = highest_priority(m_irr & ~m_imr);
    if (!line)
        return no_line;
    std::optional<int> in_service = highest_priority(m_isr);
    if (in_service && *in_service <= *line)
        return no_line;
    return *line;
}

// A line goes in service only as the one delivered: requested, unmasked and of a priority no
// line in service blocks.
[[gnu::hot]] void Pic8259::acknowledge(int line)
{
    model_check(line == m_pending_line, "only the pending line is acknowledged");
    m_isr |= bit(line);
    update();
}

[[gnu::hot]] uint8_t Pic8259::io_read(uint16_t offset)
{
    if (offset == mask_offset)
        return m_imr;
    return m_read_select == ReadSelect::isr ? m_isr : m_irr;
}

[[gnu::hot]] void Pic8259::io_write(uint16_t offset, uint8_t value)
{
    if (offset == mask_offset) {
        m_imr = value;
        update();
    } else if (offset == command_offset) {
        write_command(value);
    }
}

void Pic8259::write_command(uint8_t value)
{
    if (value & icw1_bit)
        return;
    if (value & ocw3_bit) {
        if (value & ocw3_read_register)
            m_read_select = (value & ocw3_read_isr) ? ReadSelect::isr : ReadSelect::irr;
        return;
    }
    if ((value & ocw2_eoi) && !(value & ocw2_rotate)) {
        if (value & ocw2_specific)
            end_of_interrupt(value & line_field);
        else
            end_of_interrupt(std::nullopt);
    }
}

void Pic8259::end_of_interrupt(std::optional<int> specific_line)
{
    std::optional<int> line = specific_line ? specific_line : highest_priority(m_isr);
    if (line) {
        m_isr &= static_cast<uint8_t>(~bit(*line));
        update();
    }
}

}  // namespace pc
