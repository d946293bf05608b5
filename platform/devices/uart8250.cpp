#include "platform/devices/uart8250.h"

#include "platform/line_timing.h"
#include "platform/model_check.h"

#include <algorithm>

namespace pc {

namespace {

// Register offsets from the base address.
namespace offset {
constexpr uint16_t rbr_thr_dll = 0;
constexpr uint16_t ier_dlm = 1;
constexpr uint16_t iir = 2;
constexpr uint16_t lcr = 3;
constexpr uint16_t mcr = 4;
constexpr uint16_t lsr = Uart8250::lsr_offset;
constexpr uint16_t msr = 6;
constexpr uint16_t scr = 7;
}  // namespace offset

namespace ier {
constexpr uint8_t received_data = 0x01;
constexpr uint8_t thr_empty = 0x02;
constexpr uint8_t modem_status = 0x08;  // 0x04, line status, has no cause: see lsr below
constexpr uint8_t all = 0x0F;
}  // namespace ier

// Interrupt identification, by priority; bit 0 set means none pending. Bits 6-7 stay 0: the
// 8250 has no FIFO.
namespace iir {
constexpr uint8_t none = 0x01;
constexpr uint8_t received_data = 0x04;  // below line status (0x06), which never occurs
constexpr uint8_t thr_empty = 0x02;
constexpr uint8_t modem_status = 0x00;
}  // namespace iir

namespace lcr {
constexpr uint8_t word_length = 0x03;  // data bits - 5
constexpr uint8_t two_stop_bits = 0x04;
constexpr uint8_t parity_enable = 0x08;
constexpr uint8_t even_parity = 0x10;
constexpr uint8_t stick_parity = 0x20;
constexpr uint8_t set_break = 0x40;
constexpr uint8_t dlab = 0x80;
}  // namespace lcr

namespace mcr {
constexpr uint8_t dtr = 0x01;
constexpr uint8_t rts = 0x02;
constexpr uint8_t out1 = 0x04;
constexpr uint8_t out2 = 0x08;  // gates the interrupt output onto the bus on a PC
constexpr uint8_t loop = 0x10;
constexpr uint8_t all = 0x1F;
}  // namespace mcr

namespace lsr {
// Bits 1-4 (overrun, parity, framing, break) stay 0: a received byte enters only an empty RBR,
// and the host lines deliver bytes without their errors.
constexpr uint8_t data_ready = 0x01;
constexpr uint8_t thr_empty = 0x20;
constexpr uint8_t transmitter_empty = 0x40;
constexpr uint8_t never_set = 0x9E;  // the error bits, and bit 7 (0 on an 8250)
}  // namespace lsr

namespace msr {
constexpr uint8_t delta_cts = 0x01;
constexpr uint8_t delta_dsr = 0x02;
constexpr uint8_t trailing_edge_ri = 0x04;
constexpr uint8_t delta_dcd = 0x08;
constexpr uint8_t cts = 0x10;
constexpr uint8_t dsr = 0x20;
constexpr uint8_t ri = 0x40;
constexpr uint8_t dcd = 0x80;
constexpr uint8_t deltas = 0x0F;
}  // namespace msr

void set_bits(uint8_t &reg, uint8_t bits, bool on)
{
    reg = on ? static_cast<uint8_t>(reg | bits) : static_cast<uint8_t>(reg & ~bits);
}

uint8_t status_bits(const ModemInputs &inputs)
{
    return static_cast<uint8_t>((inputs.cts ? msr::cts : 0) | (inputs.dsr ? msr::dsr : 0) |
                                (inputs.ri ? msr::ri : 0) | (inputs.dcd ? msr::dcd : 0));
}

Parity parity_of(uint8_t lcr_value)
{
    if (!(lcr_value & lcr::parity_enable))
        return Parity::none;
    const bool even = lcr_value & lcr::even_parity;
    if (lcr_value & lcr::stick_parity)
        return even ? Parity::space : Parity::mark;
    return even ? Parity::even : Parity::odd;
}

LineSettings settings_of(uint8_t lcr_value, uint16_t divisor)
{
    LineSettings settings;
    settings.divisor = divisor;
    settings.data_bits = 5 + (lcr_value & lcr::word_length);
    settings.parity = parity_of(lcr_value);
    settings.stop_bits = (lcr_value & lcr::two_stop_bits) ? 2 : 1;
    settings.send_break = lcr_value & lcr::set_break;
    return settings;
}

// Reading RBR, IIR or MSR clears a condition; the other registers read as they are.
bool read_may_change_interrupt(uint16_t offset, bool dlab)
{
    switch (offset) {
    case offset::rbr_thr_dll: return !dlab;
    case offset::iir: return true;
    case offset::msr: return true;
    default: return false;
    }
}

void keep_earliest(Nanos &deadline, Nanos candidate, Nanos now)
{
    if (candidate > now)
        deadline = std::min(deadline, candidate);
}

}  // namespace

Uart8250::Uart8250(const Clock &clock, SerialLine &line, Pic8259 &pic, int irq_line)
    : m_clock(clock), m_line(line), m_pic(pic), m_irq_source(pic.connect(irq_line))
{
    reset();
}

void Uart8250::reset()
{
    m_regs = Registers{};
    m_regs.iir = iir::none;
    m_regs.lsr = lsr::thr_empty | lsr::transmitter_empty;
    m_regs.divisor = LineSettings{}.divisor;
    settings_written();
    m_thre_interrupt = false;
    m_shift_end.reset();
    m_rx_next_due = now();
    m_incoming.reset();
    m_looped.clear();
    m_modem_inputs_known = false;
    m_sent_settings.reset();
    m_sent_outputs.reset();
    update_irq();
}

bool Uart8250::loop_back() const { return m_regs.mcr & mcr::loop; }
bool Uart8250::dlab() const { return m_regs.lcr & lcr::dlab; }

bool Uart8250::transmitter_empty() const { return m_regs.lsr & lsr::transmitter_empty; }

[[gnu::hot]] bool Uart8250::held_by_line() const
{
    return !(m_regs.lsr & lsr::thr_empty) && !m_shift_end && !loop_back();
}

std::optional<Nanos> Uart8250::thr_offered_at() const
{
    if (m_regs.lsr & lsr::thr_empty)
        return std::nullopt;
    return m_shift_end;
}

void Uart8250::set_trace(LineTrace *trace, int port)
{
    m_trace = trace;
    m_trace_port = port;
}

// Kept from the last write of LCR or the divisor: the receiver asks for it at every advance.
void Uart8250::settings_written()
{
    m_character_time = pc::character_time(settings_of(m_regs.lcr, m_regs.divisor));
}

// --- Time -------------------------------------------------------------------------------------

[[gnu::hot]] void Uart8250::advance(Nanos now)
{
    check_rules();
    advance_transmitter(now);
    advance_receiver(now);
    if (m_regs.ier & ier::modem_status)
        refresh_modem_status(now);
    update_irq();
    if (m_trace)
        trace_line_state(now);
    model_check(!m_incoming || (m_regs.lsr & lsr::data_ready) || m_incoming->due > now,
                "no received byte waits once it is due and RBR is free");
    check_rules();
}

[[gnu::hot]] void Uart8250::advance_transmitter(Nanos now)
{
    while (m_shift_end && *m_shift_end <= now) {
        const Nanos end = *m_shift_end;
        m_shift_end.reset();
        try_start_shift(end);  // a byte waiting in THR follows without a gap
    }
    try_start_shift(now);
    set_bits(m_regs.lsr, lsr::transmitter_empty, !m_shift_end && (m_regs.lsr & lsr::thr_empty));
}

// THR to the shift register at `at`, when THR holds a byte, the shift register is free and
// the line takes it.
[[gnu::hot]] bool Uart8250::try_start_shift(Nanos at)
{
    if ((m_regs.lsr & lsr::thr_empty) || m_shift_end)
        return false;
    if (!loop_back() && !m_line.can_transmit(at))
        return false;
    start_shift(m_regs.thr, at);
    return true;
}

// The one point where a byte starts on the wire.
void Uart8250::start_shift(uint8_t byte, Nanos at)
{
    model_check(!(m_regs.lsr & (lsr::thr_empty | lsr::transmitter_empty)) && !m_shift_end,
                "a byte starts shifting only from a full THR into a free shift register");
    const Nanos character = character_time();
    const Nanos end = at + character;
    m_shift_end = end;
    set_bits(m_regs.lsr, lsr::thr_empty, true);
    m_thre_interrupt = true;
    if (loop_back())
        m_looped.push_back(LoopedByte{end, byte});
    else
        m_line.transmit(byte, at);
    if (m_trace)  // timed as it has left the shift register
        m_trace->byte(m_trace_port, TraceDirection::sent, byte, end, character);
}

// A byte is due at its arrival or one character time after the previous one was due,
// whichever is later (but no later than the line says a wire brought it: a byte read late
// once leaves no lag behind it), and enters RBR once it is due and RBR is free. The line and
// the loop-back path keep the bytes behind it, so none is lost while the program is slow to
// read.
[[gnu::hot]] void Uart8250::advance_receiver(Nanos now)
{
    if (!m_incoming)
        m_incoming = take_incoming(now);
    if (!m_incoming || (m_regs.lsr & lsr::data_ready) || m_incoming->due > now)
        return;
    const Incoming incoming = *m_incoming;
    m_incoming.reset();
    m_rx_next_due = incoming.due + character_time();
    enter_rbr(incoming.byte, incoming.due);
    if (!m_incoming)
        m_incoming = take_incoming(now);  // the next one's due time is known at once
}

// The next byte that has arrived by `now`, with its due time.
[[gnu::hot]] std::optional<Uart8250::Incoming> Uart8250::take_incoming(Nanos now)
{
    if (loop_back()) {
        if (m_looped.empty() || m_looped.front().at > now)
            return std::nullopt;
        const LoopedByte looped = m_looped.front();
        m_looped.pop_front();
        return Incoming{looped.byte, std::max(m_rx_next_due, looped.at)};
    }
    if (std::optional<ReceivedByte> received = m_line.receive_timed(now, character_time())) {
        const Nanos after_the_previous = std::min(m_rx_next_due, received->not_after);
        return Incoming{received->byte, std::max(after_the_previous, received->at)};
    }
    return std::nullopt;
}

// The one point where a received byte enters RBR: `due` is its time on the line (the program
// may find it later, when it reads RBR late).
[[gnu::hot]] void Uart8250::enter_rbr(uint8_t byte, Nanos due)
{
    m_regs.rbr = byte;
    set_bits(m_regs.lsr, lsr::data_ready, true);
    ++m_bytes_received;
    if (m_trace)
        m_trace->byte(m_trace_port, TraceDirection::received, byte, due, character_time());
}

[[gnu::hot]] WaitHint Uart8250::wait_hint(Nanos now) const
{
    WaitHint hint;
    if (m_shift_end)
        keep_earliest(hint.deadline, *m_shift_end, now);
    const bool rbr_free = !(m_regs.lsr & lsr::data_ready);
    if (m_incoming) {
        if (rbr_free)
            hint.deadline = std::min(hint.deadline, std::max(m_incoming->due, now));
    } else if (loop_back()) {
        if (!m_looped.empty())
            keep_earliest(hint.deadline, m_looped.front().at, now);
    }
    if (loop_back())
        return hint;
    const WaitHint line = m_line.wait_hint(now);
    keep_earliest(hint.deadline, line.deadline, now);
    hint.in_host_time = line.in_host_time && hint.deadline == line.deadline;
    if (!m_incoming) {
        hint.fd = line.fd;  // a readable line matters only while no byte waits here
        if (line.deadline <= now)
            hint.deadline = now;  // due already (a byte it holds may be taken): no waiting
    }
    return hint;
}

// --- Register access ------------------------------------------------------------------------

// The machine has advanced every device to the present before it makes an access.
[[gnu::hot]] uint8_t Uart8250::io_read(uint16_t offset)
{
    check_rules();
    if (offset == offset::lsr)
        return m_regs.lsr;  // the status poll, the program's busiest access: nothing changes
    return read_with_effects(offset);
}

// Out of line, so that the status poll above saves no registers.
[[gnu::noinline]] uint8_t Uart8250::read_with_effects(uint16_t offset)
{
    const uint8_t value = read_register(offset);
    if (read_may_change_interrupt(offset, dlab()))
        update_irq();
    check_rules();
    return value;
}

bool Uart8250::read_is_repeatable(uint16_t offset) const { return offset == offset::lsr; }

[[gnu::hot]] void Uart8250::io_write(uint16_t offset, uint8_t value)
{
    check_rules();
    write_register(offset, value);
    update_irq();
    check_rules();
}

uint8_t Uart8250::read_register(uint16_t offset)
{
    switch (offset) {
    case offset::rbr_thr_dll:
        return dlab() ? static_cast<uint8_t>(m_regs.divisor & 0xFF) : read_rbr();
    case offset::ier_dlm: return dlab() ? static_cast<uint8_t>(m_regs.divisor >> 8) : m_regs.ier;
    case offset::iir: return read_iir();
    case offset::lcr: return m_regs.lcr;
    case offset::mcr: return m_regs.mcr;
    case offset::lsr: return m_regs.lsr;
    case offset::msr: return read_msr();
    case offset::scr: return m_regs.scr;
    default: return 0xFF;
    }
}

void Uart8250::write_register(uint16_t offset, uint8_t value)
{
    switch (offset) {
    case offset::rbr_thr_dll:
        if (dlab()) {
            m_regs.divisor = static_cast<uint16_t>((m_regs.divisor & 0xFF00) | value);
            settings_written();
        } else {
            write_thr(value);
        }
        break;
    case offset::ier_dlm:
        if (dlab()) {
            m_regs.divisor = static_cast<uint16_t>((m_regs.divisor & 0x00FF) | (value << 8));
            settings_written();
        } else {
            write_ier(value);
        }
        break;
    case offset::lcr: write_lcr(value); break;
    case offset::mcr: write_mcr(value); break;
    case offset::scr: m_regs.scr = value; break;
    default: break;  // IIR, LSR and MSR are read-only on an 8250
    }
}

uint8_t Uart8250::read_rbr()
{
    set_bits(m_regs.lsr, lsr::data_ready, false);
    return m_regs.rbr;  // an overdue byte behind it enters at the next look
}

uint8_t Uart8250::read_iir()
{
    const uint8_t value = m_regs.iir;
    if (value == iir::thr_empty)
        m_thre_interrupt = false;  // reading IIR clears the THRE interrupt it reports
    return value;
}

uint8_t Uart8250::read_msr()
{
    refresh_modem_status(now());
    const uint8_t value = m_regs.msr;
    set_bits(m_regs.msr, msr::deltas, false);
    return value;
}

void Uart8250::write_thr(uint8_t value)
{
    m_regs.thr = value;
    set_bits(m_regs.lsr, lsr::thr_empty | lsr::transmitter_empty, false);
    m_thre_interrupt = false;
    advance_transmitter(now());
}

void Uart8250::write_ier(uint8_t value)
{
    m_regs.ier = value & ier::all;
    // Enabling the THRE interrupt with THR empty raises it at once.
    if ((m_regs.ier & ier::thr_empty) && (m_regs.lsr & lsr::thr_empty))
        m_thre_interrupt = true;
}

void Uart8250::write_lcr(uint8_t value)
{
    m_regs.lcr = value;
    settings_written();
    if (!dlab())
        send_line_settings();  // once the latch is closed: one call for both divisor bytes
}

void Uart8250::write_mcr(uint8_t value)
{
    const bool was_loop_back = loop_back();
    m_regs.mcr = value & mcr::all;
    if (was_loop_back && !loop_back())
        m_looped.clear();
    if (was_loop_back || loop_back())
        refresh_modem_status(now());  // the inputs are rewired
    send_modem_outputs();
}

// --- Line and modem ---------------------------------------------------------------------------

ModemInputs Uart8250::looped_modem_inputs() const
{
    ModemInputs inputs;
    inputs.cts = m_regs.mcr & mcr::rts;
    inputs.dsr = m_regs.mcr & mcr::dtr;
    inputs.ri = m_regs.mcr & mcr::out1;
    inputs.dcd = m_regs.mcr & mcr::out2;
    return inputs;
}

void Uart8250::refresh_modem_status(Nanos now)
{
    const ModemInputs inputs = loop_back() ? looped_modem_inputs() : m_line.modem_inputs(now);
    const uint8_t levels = status_bits(inputs);
    const uint8_t old_levels = m_regs.msr & ~msr::deltas;
    uint8_t deltas = m_regs.msr & msr::deltas;
    if (m_modem_inputs_known) {
        const uint8_t changed = levels ^ old_levels;
        if (changed & msr::cts)
            deltas |= msr::delta_cts;
        if (changed & msr::dsr)
            deltas |= msr::delta_dsr;
        if ((old_levels & msr::ri) && !(levels & msr::ri))
            deltas |= msr::trailing_edge_ri;
        if (changed & msr::dcd)
            deltas |= msr::delta_dcd;
    }
    if (m_trace && (!m_modem_inputs_known || levels != old_levels))
        m_trace->modem_inputs(m_trace_port, inputs, now);
    m_modem_inputs_known = true;
    m_regs.msr = static_cast<uint8_t>(levels | deltas);
}

void Uart8250::send_line_settings()
{
    const LineSettings settings = settings_of(m_regs.lcr, m_regs.divisor);
    if (m_sent_settings == settings)
        return;
    if (m_trace)
        trace_line_settings(settings);
    m_sent_settings = settings;
    m_line.configure(settings);
}

// In loop-back the chip holds its DTR and RTS pins inactive.
void Uart8250::send_modem_outputs()
{
    ModemOutputs outputs;
    if (!loop_back()) {
        outputs.dtr = m_regs.mcr & mcr::dtr;
        outputs.rts = m_regs.mcr & mcr::rts;
    }
    if (m_sent_outputs == outputs)
        return;
    m_sent_outputs = outputs;
    m_line.set_modem_outputs(outputs);
    if (m_trace)
        m_trace->modem_outputs(m_trace_port, outputs, now());
}

// The rate and format when they change, and break on or off, against what was sent before.
void Uart8250::trace_line_settings(const LineSettings &settings)
{
    LineSettings format = settings;
    format.send_break = false;
    const bool was_break = m_sent_settings && m_sent_settings->send_break;
    std::optional<LineSettings> old_format = m_sent_settings;
    if (old_format)
        old_format->send_break = false;
    if (old_format != format)
        m_trace->settings(m_trace_port, format, now());
    if (was_break != settings.send_break)
        m_trace->line_break(m_trace_port, settings.send_break, now());
}

void Uart8250::trace_line_state(Nanos now)
{
    const bool up = m_line.is_up(now);
    if (up == m_line_up)
        return;
    m_line_up = up;
    m_trace->line_state(m_trace_port, up, now);
}

// --- Interrupt output -------------------------------------------------------------------------

[[gnu::hot]] uint8_t Uart8250::identify_interrupt() const
{
    const uint8_t enabled = m_regs.ier;
    if ((enabled & ier::received_data) && (m_regs.lsr & lsr::data_ready))
        return iir::received_data;
    if ((enabled & ier::thr_empty) && m_thre_interrupt)
        return iir::thr_empty;
    if ((enabled & ier::modem_status) && (m_regs.msr & msr::deltas))
        return iir::modem_status;
    return iir::none;
}

[[gnu::hot]] void Uart8250::update_irq()
{
    m_regs.iir = identify_interrupt();
    const bool requesting = m_regs.iir != iir::none && (m_regs.mcr & mcr::out2);
    m_pic.set_level(m_irq_source, requesting);
}

// --- The model's rules -----------------------------------------------------------------------

namespace {

// IIR names the highest-priority enabled condition that is pending, or none while none is.
const char *broken_iir_rule(const Uart8250::RuleState &state)
{
    const bool received = (state.ier & ier::received_data) && (state.lsr & lsr::data_ready);
    const bool emptied = (state.ier & ier::thr_empty) && state.thre_interrupt;
    const bool modem = (state.ier & ier::modem_status) && (state.msr & msr::deltas);
    switch (state.iir) {
    case iir::none:
        return received || emptied || modem ? "IIR shows a pending enabled condition" : nullptr;
    case iir::received_data:
        return received ? nullptr : "IIR names received data only while RBR holds a byte";
    case iir::thr_empty:
        return emptied && !received ? nullptr : "IIR names THR empty only as the highest cause";
    case iir::modem_status:
        return modem && !received && !emptied ? nullptr
                                              : "IIR names modem status only as the highest cause";
    default: return "IIR holds one of the 8250's four codes";
    }
}

}  // namespace

const char *Uart8250::broken_rule(const RuleState &state)
{
    const bool thre = state.lsr & lsr::thr_empty;
    if (bool(state.lsr & lsr::transmitter_empty) != (thre && !state.shifting))
        return "TEMT is set exactly while THR and the shift register are both empty";
    if (state.lsr & lsr::never_set)
        return "LSR shows no error bits and no bit 7";
    if (state.ier & ~ier::all)
        return "IER keeps only its four enable bits";
    if (state.thre_interrupt && !thre)
        return "the THRE interrupt is held only while THR is empty";
    return broken_iir_rule(state);
}

void Uart8250::check_rules() const
{
    if constexpr (model_checks) {
        model_check_broken(broken_rule(RuleState{.ier = m_regs.ier,
                                                 .iir = m_regs.iir,
                                                 .lsr = m_regs.lsr,
                                                 .msr = m_regs.msr,
                                                 .thre_interrupt = m_thre_interrupt,
                                                 .shifting = m_shift_end.has_value()}));
        model_check(m_character_time == pc::character_time(settings_of(m_regs.lcr, m_regs.divisor)),
                    "the kept character time is that of LCR and the divisor");
    }
}

}  // namespace pc
