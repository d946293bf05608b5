// The serial driver's receive path on the simulated machine, its interrupt routine installed,
// under any pattern of arriving bytes, waits, reads, sends, clears and re-opens:
// - the ring's fill count always equals the bytes between tail and head, both indices stay
//   inside the buffer, the high-water mark and Async_Buffer_Char agree with them;
// - the ring holds the bytes that arrived, in order; until the first loss (an overflow, a
//   clear, a re-open) nothing is dropped, and after it bytes only go missing, never change
//   order;
// - the line gets exactly the bytes Async_Send reported sent, in order;
// - the port's interrupt line is unmasked and its vector is the driver's while the port is
//   open, and both are back as they were after Async_Close.
//
// Input: operations, each an opcode byte and its argument bytes.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/dos.h"
#include "platform/sim/sim_machine.h"
#include "serial/async.h"
#include "serial/async_reset.h"

namespace {

using pc::Nanos;
using std::chrono::microseconds;

constexpr int com1_vector = 8 + 4;  // IRQ 4
constexpr uint8_t com1_irq_mask = 1 << 4;
constexpr uint16_t pic_mask_port = 0x21;
// Status polls per transmit wait: enough for a character at the fast rates, few enough that a
// timed-out send stays cheap.
constexpr int16_t send_polls = 300;

class DriverHarness {
public:
    DriverHarness();
    void run(fuzz::Reader &reader);

private:
    void step(fuzz::Reader &reader);
    void open(fuzz::Reader &reader);
    void arrive(Nanos delay, std::span<const uint8_t> bytes);
    void receive(int most);
    void send(uint8_t byte);
    void clear();

    void check_ring();
    void check_ring_holds_arrivals();
    void check_received(uint8_t byte);
    void check_sent();
    void check_closed();

    pc::sim::SimMachine m_sim;
    pc::sim::ScriptedLine &m_line = m_sim.attach_scripted_line(0);
    InterruptHandler m_vector_before = nullptr;
    std::vector<uint8_t> m_arrivals;
    Nanos m_last_arrival{0};
    size_t m_next = 0;       // the arrival the next received byte should be
    bool m_lossless = true;  // nothing dropped so far
    std::string m_sent;      // the bytes Async_Send reported sent
};

DriverHarness::DriverHarness()
{
    m_sim.set_io_recording(false);
    reset_async_globals();
    MaxInt = send_polls;
    m_vector_before = getvect(com1_vector);
}

void DriverHarness::run(fuzz::Reader &reader)
{
    open(reader);
    while (!reader.done())
        step(reader);
    Async_Close();
    check_closed();
    FUZZ_CHECK(Async_Send('x') == 0);
}

void DriverHarness::step(fuzz::Reader &reader)
{
    switch (reader.byte() % 8) {
    case 0:
    case 1: {
        const Nanos delay = microseconds(reader.byte() * 50);
        arrive(delay, reader.bytes(reader.byte() % 32 + 1));
        break;
    }
    case 2: m_sim.machine().wait(microseconds(reader.byte() * reader.byte() + 1)); break;
    case 3: receive(reader.byte() % 64 + 1); break;
    case 4: send(reader.byte()); break;
    case 5: clear(); break;
    case 6: open(reader); break;
    case 7: check_ring_holds_arrivals(); break;
    }
    check_ring();
}

// As the programs do it: the ring's size first, then the port; a port already open is closed
// first, its unread bytes lost.
void DriverHarness::open(fuzz::Reader &reader)
{
    const auto size = static_cast<int16_t>(reader.byte() << 8 | reader.byte());
    const Async_Baud_Row &rate = Async_Baud_Table[reader.byte() % Async_Num_Bauds];
    if (Async_Open_Flag) {
        m_lossless = false;
        Async_Close();
        check_closed();
    }
    Async_Set_Buffer_Size(size);
    FUZZ_CHECK(Async_Buffer_Max >= 2 && Async_Buffer_Max <= 4096);
    FUZZ_CHECK(Async_Open(0, rate.Baud_Rate, 8, 1, 0, 0) == 1);
    FUZZ_CHECK(getvect(com1_vector) == Async_Isr);
    FUZZ_CHECK((inportb(pic_mask_port) & com1_irq_mask) == 0);
}

void DriverHarness::arrive(Nanos delay, std::span<const uint8_t> bytes)
{
    m_last_arrival = std::max(m_last_arrival, m_sim.clock().now() + delay);
    m_line.arrive(m_last_arrival, bytes);
    m_arrivals.insert(m_arrivals.end(), bytes.begin(), bytes.end());
}

void DriverHarness::receive(int most)
{
    uint8_t byte = 0;
    for (int i = 0; i < most && Async_Receive(&byte); ++i) {
        check_received(byte);
        check_ring();
    }
}

void DriverHarness::send(uint8_t byte)
{
    if (Async_Send(byte))
        m_sent += static_cast<char>(byte);
    check_sent();
}

void DriverHarness::clear()
{
    Asinc_Clear_Buffer();
    m_lossless = false;
    FUZZ_CHECK(Async_Buffer_Used == 0 && Async_Buffer_Head == Async_Buffer_Tail);
    FUZZ_CHECK(Async_Buffer_Overflow == 0);
}

// Between two platform calls, where the program sees it.
void DriverHarness::check_ring()
{
    const int16_t max = Async_Buffer_Max;
    const int16_t head = Async_Buffer_Head;
    const int16_t tail = Async_Buffer_Tail;
    const int16_t used = Async_Buffer_Used;
    FUZZ_CHECK(head >= 0 && head < max && tail >= 0 && tail < max);
    FUZZ_CHECK(used == (head - tail + max) % max);
    FUZZ_CHECK(Async_MaxBufferUsed >= used && Async_MaxBufferUsed <= max - 1);
    FUZZ_CHECK(Async_Buffer_Char(0) == (Async_Buffer_Overflow ? -1 : used));
    FUZZ_CHECK(Async_Buffer_Char(1) == Async_MaxBufferUsed);
    if (Async_Buffer_Overflow)
        m_lossless = false;
}

void DriverHarness::check_ring_holds_arrivals()
{
    if (!m_lossless)
        return;
    const int16_t used = Async_Buffer_Used;
    FUZZ_CHECK(m_next + static_cast<size_t>(used) <= m_arrivals.size());
    for (int16_t i = 0; i < used; ++i) {
        const int16_t index = static_cast<int16_t>((Async_Buffer_Tail + i) % Async_Buffer_Max);
        FUZZ_CHECK(Async_Buffer[index] == m_arrivals[m_next + static_cast<size_t>(i)]);
    }
}

void DriverHarness::check_received(uint8_t byte)
{
    if (m_lossless) {
        FUZZ_CHECK(m_next < m_arrivals.size() && m_arrivals[m_next] == byte);
        ++m_next;
        return;
    }
    while (m_next < m_arrivals.size() && m_arrivals[m_next] != byte)
        ++m_next;
    FUZZ_CHECK(m_next < m_arrivals.size());
    ++m_next;
}

// Every reported send wrote THR while it was empty, so nothing is overwritten: the line has
// them all but perhaps the one still waiting in THR.
void DriverHarness::check_sent()
{
    const std::string on_line = m_line.sent_bytes();
    FUZZ_CHECK(m_sent.starts_with(on_line));
    FUZZ_CHECK(on_line.size() + 1 >= m_sent.size());
}

void DriverHarness::check_closed()
{
    FUZZ_CHECK(getvect(com1_vector) == m_vector_before);
    FUZZ_CHECK((inportb(pic_mask_port) & com1_irq_mask) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader reader({data, size});
    DriverHarness harness;
    harness.run(reader);
    return 0;
}
