// The 8250 model under any register accesses and line events, on a virtual clock:
// - IIR has bits 3-7 clear and names the highest-priority enabled condition that LSR, IER and
//   MSR show; the interrupt line is up exactly when IIR names one and OUT2 is set;
// - LSR never shows the transmitter empty with THR full, and the 8250 has no bit 7;
// - IER, LCR, MCR, the scratch register and the divisor latch read back what was written;
// - in loop-back MSR mirrors MCR; otherwise it shows the line's modem inputs;
// - the line gets a subsequence of the bytes written to THR, in time order;
// - without loop-back every byte from the line comes out of RBR, in order, none before it
//   arrived, and none is kept waiting once RBR is free and a character time has passed.
//
// Input: a flags byte (bit 0: loop-back may be switched on), then operations, each an opcode
// byte and its argument bytes.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "platform/devices/pic8259.h"
#include "platform/devices/uart8250.h"
#include "platform/sim/sim_machine.h"

namespace {

using pc::ModemInputs;
using pc::Nanos;
using std::chrono::microseconds;

namespace reg {
constexpr uint16_t rbr = 0, ier = 1, iir = 2, lcr = 3, mcr = 4, lsr = 5, msr = 6, scr = 7;
}
constexpr uint8_t lcr_dlab = 0x80;
constexpr uint8_t mcr_out2 = 0x08, mcr_loop = 0x10;
constexpr uint8_t lsr_data_ready = 0x01, lsr_errors = 0x1E, lsr_thre = 0x20, lsr_temt = 0x40;
constexpr int irq_line = 4;

struct Arrival {
    Nanos at;
    uint8_t byte;
};

class UartHarness {
public:
    explicit UartHarness(bool loop_back_allowed) : m_loop_back_allowed(loop_back_allowed) {}
    void run(fuzz::Reader &reader);

private:
    void step(fuzz::Reader &reader);
    void read_register(uint16_t offset);
    void write_register(uint16_t offset, uint8_t value);
    void take_received_byte();
    void let_time_pass(Nanos duration);
    void schedule_arrivals(Nanos delay, std::span<const uint8_t> bytes);
    void schedule_modem_inputs(Nanos delay, uint8_t levels);

    void check_write_reads_back(uint16_t offset, uint8_t value);
    void check_status_consistent();
    void check_modem_status(uint8_t msr, uint8_t mcr);
    void check_transmitted();
    void check_nothing_kept_waiting();
    ModemInputs inputs_at(Nanos now) const;

    pc::sim::SimClock m_clock;
    pc::sim::ScriptedLine m_line{m_clock};
    pc::Pic8259 m_pic;
    pc::Uart8250 m_uart{m_clock, m_line, m_pic, irq_line};

    bool m_loop_back_allowed;
    uint8_t m_lcr = 0;
    uint16_t m_divisor = pc::LineSettings{}.divisor;
    Nanos m_longest_character{0};
    std::vector<uint8_t> m_thr_writes;
    std::vector<Arrival> m_arrivals;
    size_t m_taken = 0;  // arrivals that came out of RBR
    Nanos m_last_rbr_read{0};
    std::vector<std::pair<Nanos, ModemInputs>> m_modem_changes;
};

void UartHarness::run(fuzz::Reader &reader)
{
    m_longest_character = m_uart.character_time();
    while (!reader.done())
        step(reader);
    check_status_consistent();
}

void UartHarness::step(fuzz::Reader &reader)
{
    const uint8_t opcode = reader.byte();
    switch (opcode % 8) {
    case 0: read_register(reader.byte() % 8); break;
    case 1: {
        const uint16_t offset = reader.byte() % 8;
        write_register(offset, reader.byte());
        break;
    }
    case 2: let_time_pass(microseconds(reader.byte() * 40)); break;
    case 3: {
        const Nanos delay = microseconds(reader.byte() * 20);
        schedule_arrivals(delay, reader.bytes(reader.byte() % 16 + 1));
        break;
    }
    case 4: {
        const Nanos delay = microseconds(reader.byte() * 20);
        schedule_modem_inputs(delay, reader.byte());
        break;
    }
    case 5: {
        const Nanos from = m_clock.now() + microseconds(reader.byte() * 20);
        m_line.hold_transmitter(from, from + microseconds(reader.byte() * 40));
        break;
    }
    case 6: check_status_consistent(); break;
    case 7: take_received_byte(); break;
    }
}

void UartHarness::read_register(uint16_t offset)
{
    if (offset == reg::rbr && !(m_lcr & lcr_dlab)) {
        take_received_byte();  // every RBR read is accounted for
        return;
    }
    m_uart.io_read(offset);
}

void UartHarness::write_register(uint16_t offset, uint8_t value)
{
    if (offset == reg::mcr && !m_loop_back_allowed)
        value &= static_cast<uint8_t>(~mcr_loop);
    m_uart.io_write(offset, value);
    if (offset == reg::lcr)
        m_lcr = value;
    if (offset == reg::rbr && (m_lcr & lcr_dlab))
        m_divisor = static_cast<uint16_t>((m_divisor & 0xFF00) | value);
    else if (offset == reg::rbr)
        m_thr_writes.push_back(value);
    if (offset == reg::ier && (m_lcr & lcr_dlab))
        m_divisor = static_cast<uint16_t>((m_divisor & 0x00FF) | value << 8);
    check_write_reads_back(offset, value);
    m_longest_character = std::max(m_longest_character, m_uart.character_time());
    check_transmitted();
}

// LSR first, so that the byte RBR holds is known to be a received one.
void UartHarness::take_received_byte()
{
    if (m_lcr & lcr_dlab)
        return;
    const uint8_t lsr = m_uart.io_read(reg::lsr);
    const uint8_t byte = m_uart.io_read(reg::rbr);
    m_last_rbr_read = m_clock.now();
    if (!(lsr & lsr_data_ready) || m_loop_back_allowed)
        return;
    FUZZ_CHECK(m_taken < m_arrivals.size());
    FUZZ_CHECK(m_arrivals[m_taken].byte == byte);
    FUZZ_CHECK(m_arrivals[m_taken].at <= m_clock.now());
    ++m_taken;
}

void UartHarness::let_time_pass(Nanos duration)
{
    m_clock.advance(duration);
    m_uart.advance(m_clock.now());
    check_transmitted();
    if (!m_loop_back_allowed)
        check_nothing_kept_waiting();
}

// Later than every arrival so far, so the line keeps them in this order.
void UartHarness::schedule_arrivals(Nanos delay, std::span<const uint8_t> bytes)
{
    Nanos at = m_clock.now() + delay;
    if (!m_arrivals.empty())
        at = std::max(at, m_arrivals.back().at);
    m_line.arrive(at, bytes);
    for (uint8_t byte : bytes)
        m_arrivals.push_back(Arrival{at, byte});
}

void UartHarness::schedule_modem_inputs(Nanos delay, uint8_t levels)
{
    Nanos at = m_clock.now() + delay;
    if (!m_modem_changes.empty())
        at = std::max(at, m_modem_changes.back().first);
    const ModemInputs inputs{.cts = (levels & 1) != 0,
                             .dsr = (levels & 2) != 0,
                             .ri = (levels & 4) != 0,
                             .dcd = (levels & 8) != 0};
    m_line.set_modem_inputs(at, inputs);
    m_modem_changes.emplace_back(at, inputs);
}

ModemInputs UartHarness::inputs_at(Nanos now) const
{
    ModemInputs inputs;
    for (const auto &[at, change] : m_modem_changes) {
        if (at <= now)
            inputs = change;
    }
    return inputs;
}

void UartHarness::check_write_reads_back(uint16_t offset, uint8_t value)
{
    const bool dlab = m_lcr & lcr_dlab;
    switch (offset) {
    case reg::rbr:
        if (dlab)
            FUZZ_CHECK(m_uart.io_read(reg::rbr) == value);
        break;
    case reg::ier: FUZZ_CHECK(m_uart.io_read(reg::ier) == (dlab ? value : (value & 0x0F))); break;
    case reg::lcr: FUZZ_CHECK(m_uart.io_read(reg::lcr) == value); break;
    case reg::mcr: FUZZ_CHECK(m_uart.io_read(reg::mcr) == (value & 0x1F)); break;
    case reg::scr: FUZZ_CHECK(m_uart.io_read(reg::scr) == value); break;
    default: break;
    }
    // Start, 5 to 8 data bits, parity and 1 to 2 stop bits, at 115200 / divisor.
    const int64_t divisor = m_divisor == 0 ? 65536 : m_divisor;
    const int64_t bit = divisor * 1'000'000'000 / 115200;
    const int64_t character = m_uart.character_time().count();
    FUZZ_CHECK(character >= 7 * bit - 7 && character <= 12 * bit + 12);
}

// IIR by priority: line status, received data, THR empty, modem status.
void UartHarness::check_status_consistent()
{
    const uint8_t mcr = m_uart.io_read(reg::mcr);
    const bool dlab = m_uart.io_read(reg::lcr) & lcr_dlab;
    const uint8_t ier = dlab ? 0 : m_uart.io_read(reg::ier);
    const bool line_up = m_pic.irr() & (1 << irq_line);
    const uint8_t iir = m_uart.io_read(reg::iir);
    const uint8_t lsr = m_uart.io_read(reg::lsr);
    const uint8_t msr = m_uart.io_read(reg::msr);

    FUZZ_CHECK((iir & 0xF8) == 0);
    FUZZ_CHECK(iir == 0x01 || iir == 0x06 || iir == 0x04 || iir == 0x02 || iir == 0x00);
    FUZZ_CHECK(line_up == (iir != 0x01 && (mcr & mcr_out2)));
    FUZZ_CHECK((lsr & 0x80) == 0);
    FUZZ_CHECK(!(lsr & lsr_temt) || (lsr & lsr_thre));
    check_modem_status(msr, mcr);
    if (dlab)
        return;
    FUZZ_CHECK((ier & 0xF0) == 0);
    const bool line_status = (ier & 0x04) && (lsr & lsr_errors);
    const bool received = (ier & 0x01) && (lsr & lsr_data_ready);
    switch (iir) {
    case 0x06: FUZZ_CHECK(line_status); break;
    case 0x04: FUZZ_CHECK(received && !line_status); break;
    case 0x02: FUZZ_CHECK((ier & 0x02) && (lsr & lsr_thre) && !received && !line_status); break;
    case 0x00: FUZZ_CHECK((ier & 0x08) && !received && !line_status); break;
    case 0x01: FUZZ_CHECK(!received && !line_status); break;
    }
}

void UartHarness::check_modem_status(uint8_t msr, uint8_t mcr)
{
    uint8_t levels = 0;
    if (mcr & mcr_loop) {
        levels = static_cast<uint8_t>((mcr & 0x02 ? 0x10 : 0) | (mcr & 0x01 ? 0x20 : 0) |
                                      (mcr & 0x04 ? 0x40 : 0) | (mcr & 0x08 ? 0x80 : 0));
    } else {
        const ModemInputs inputs = inputs_at(m_clock.now());
        levels = static_cast<uint8_t>((inputs.cts ? 0x10 : 0) | (inputs.dsr ? 0x20 : 0) |
                                      (inputs.ri ? 0x40 : 0) | (inputs.dcd ? 0x80 : 0));
    }
    FUZZ_CHECK((msr & 0xF0) == levels);
}

// What went out is what was written, some bytes overwritten in THR perhaps, in time order.
void UartHarness::check_transmitted()
{
    const std::vector<pc::sim::SentByte> &sent = m_line.sent();
    size_t written = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        FUZZ_CHECK(i == 0 || sent[i - 1].at <= sent[i].at);
        while (written < m_thr_writes.size() && m_thr_writes[written] != sent[i].byte)
            ++written;
        FUZZ_CHECK(written < m_thr_writes.size());
        ++written;
    }
}

// A byte that has arrived enters a free RBR within a character time of the last read.
void UartHarness::check_nothing_kept_waiting()
{
    if (m_taken >= m_arrivals.size() || (m_lcr & lcr_dlab))
        return;
    const Nanos now = m_clock.now();
    if (m_arrivals[m_taken].at > now || m_last_rbr_read + m_longest_character > now)
        return;
    const uint8_t lsr = m_uart.io_read(reg::lsr);
    FUZZ_CHECK(lsr & lsr_data_ready);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader reader({data, size});
    const bool loop_back_allowed = reader.byte() & 1;
    UartHarness harness(loop_back_allowed);
    harness.run(reader);
    return 0;
}
