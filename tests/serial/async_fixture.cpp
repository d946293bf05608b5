/*
 * Supports the driver's tests with a recorded machine, a register-level fake device and helpers
 * that produce and collect bytes. Each port access passes through the recorder to the simulator's
 * own record and is kept as text, which tests then compare or count. The receive helpers go
 * through the driver's own calls, so they check its ring as a program would see it.
 */
#include "serial/async_fixture.h"

#include <algorithm>
#include <cstdio>

namespace async_test {

std::string access_text(bool write, uint16_t port, uint8_t value, bool interrupts_on)
{
    char text[24];
    const char *off = interrupts_on ? "" : " off";
    if (write)
        std::snprintf(text, sizeof text, "w %03X=%02X%s", port, value, off);
    else
        std::snprintf(text, sizeof text, "r %03X%s", port, off);
    return text;
}

void TraceRecorder::on_read(uint16_t port, uint8_t value, Nanos when)
{
    m_sim.io().on_read(port, value, when);
    m_trace.push_back(access_text(false, port, value, m_sim.machine().interrupt_flag()));
}

void TraceRecorder::on_write(uint16_t port, uint8_t value, Nanos when)
{
    m_sim.io().on_write(port, value, when);
    m_trace.push_back(access_text(true, port, value, m_sim.machine().interrupt_flag()));
}

// One hold exists at a time; a new call replaces the last.
void FakeUart::hold_bit_off(uint16_t reg, uint8_t bit, long reads)
{
    m_late_reg = reg;
    m_late_bit = bit;
    m_late_reads_left = reads;
}

uint8_t FakeUart::io_read(uint16_t offset)
{
    uint8_t value = regs[offset & 7];
    if (offset == m_late_reg && m_late_reads_left > 0) {
        m_late_reads_left--;
        // Only the answer is masked; regs keeps the bit, so it reappears once the reads are used
        // up.
        value &= static_cast<uint8_t>(~m_late_bit);
    }
    return value;
}

void FakeUart::io_write(uint16_t offset, uint8_t value)
{
    // Offset 0 is both transmit and receive register, so a sent byte must not replace the value a
    // case set for reading.
    if (offset != 0)
        regs[offset & 7] = value;
}

AsyncTest::AsyncTest()
{
    reset_async_globals();
    sim.machine().set_io_observer(&recorder);
}

void AsyncTest::open_quietly(int16_t index, int32_t rate)
{
    // A failed assertion leaves only this function; the calling test goes on.
    ASSERT_EQ(Async_Open(index, rate, 8, 1, 0, 0), 1);
    clear_trace();
}

long AsyncTest::count(const std::string &access) const
{
    return std::count(trace().begin(), trace().end(), access);
}

std::vector<uint8_t> receive_polling(pc::sim::SimMachine &sim, size_t want, Nanos limit)
{
    std::vector<uint8_t> got;
    Nanos end = sim.machine().now() + limit;
    while (got.size() < want && sim.machine().now() < end) {
        kbhit();
        uint8_t byte = 0;
        if (Async_Receive(&byte))
            got.push_back(byte);
    }
    return got;
}

std::vector<uint8_t> take_received(size_t most)
{
    std::vector<uint8_t> got;
    // A size below 1 counts as 1, since a negative one would turn into a huge unsigned limit.
    const size_t ring_size = static_cast<size_t>(std::max<int16_t>(Async_Buffer_Max, 1));
    uint8_t byte = 0;
    while (got.size() < std::min(most, ring_size) && Async_Receive(&byte))
        got.push_back(byte);
    return got;
}

std::vector<uint8_t> numbered_bytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    // Index 256 gives 1792 + 1, which is 1 as a byte, where index 0 gives 0.
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);  // no period of 256 or 2048
    return bytes;
}

}  // namespace async_test
