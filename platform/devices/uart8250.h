#pragma once
// An 8250 UART (no FIFO) on eight I/O ports, with a SerialLine behind it and its interrupt
// output on a line of the 8259.
//
// Time is evaluated lazily but event-exact: before every access (and whenever the machine asks)
// advance() replays what happened since the last look at the times it happened, so a byte
// waiting in THR starts shifting the moment the previous one ended, and a received byte is due
// at its own arrival or one character time after the previous one was due, whichever is later,
// however coarsely the clock is observed: a late look finds the overdue bytes due one character
// time apart and lets them in one after another as RBR is read, so the program catches up
// with the line instead of falling behind it. None enters before it is due.
//
// Each byte on the line passes one point: start_shift() for a byte that starts on the wire,
// enter_rbr() for one that enters RBR, each with its time on the model's clock.

#include <cstdint>
#include <deque>
#include <optional>

#include "platform/clock.h"
#include "platform/devices/io_device.h"
#include "platform/devices/pic8259.h"
#include "platform/line_trace.h"
#include "platform/serial_line.h"

namespace pc {

class Uart8250 : public IoDevice {
public:
    static constexpr uint16_t port_count = 8;
    static constexpr uint16_t lsr_offset = 5;  // the line status register

    Uart8250(const Clock &clock, SerialLine &line, Pic8259 &pic, int irq_line);
    void reset();  // power-on values

    // Brings the model up to `now`: finished and started transmissions, received bytes,
    // modem status (when its interrupt is enabled), and the interrupt output. The owner calls
    // it before every register access (the machine does at each service entry).
    void advance(Nanos now);
    // What an idle machine may sleep on: the line's descriptor while a byte could enter RBR,
    // and the next time at which the model itself has something to do.
    WaitHint wait_hint(Nanos now) const;
    // After an idle wait on the descriptor of wait_hint(), the line's own.
    void after_idle_wait(bool readable, Nanos now) { m_line.after_idle_wait(readable, now); }
    // Start, data, parity and stop bits at 115200 / divisor, as programmed now.
    Nanos character_time() const { return m_character_time; }
    // THR and the shift register both empty (LSR TEMT): everything written has left.
    bool transmitter_empty() const;
    // A byte waits in THR with the shift register free: the line did not take it at the last
    // look (its host queue is full, or the line is down).
    bool held_by_line() const;
    // While THR holds a byte behind the one shifting out: when the shift register frees and
    // the byte in THR is offered to the line (LSR stays as it is until then). None otherwise.
    std::optional<Nanos> thr_offered_at() const;
    // Bytes that have entered RBR since the UART was made: the most a program's receive ring
    // can have been given by this port.
    uint64_t bytes_received() const { return m_bytes_received; }
    // Records this port's bytes, settings, modem lines and line state in `trace` (none: off),
    // as COM`port + 1`.
    void set_trace(LineTrace *trace, int port);

    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;
    bool read_is_repeatable(uint16_t offset) const override;  // LSR: changes only in advance()

    // What the model's register rules are stated on: the registers that show its state, and
    // what it keeps beside them.
    struct RuleState {
        uint8_t ier = 0;
        uint8_t iir = 0;
        uint8_t lsr = 0;
        uint8_t msr = 0;
        bool thre_interrupt = false;  // THR emptied and IIR not yet read for it
        bool shifting = false;        // the shift register holds a byte
    };
    // The first rule `state` breaks, or nullptr. The model checks its own state against them
    // at every access (platform/model_check.h).
    static const char *broken_rule(const RuleState &state);

private:
    // The register file, with the data sheet's names.
    struct Registers {
        uint8_t rbr;  // receive buffer
        uint8_t thr;  // transmit holding
        uint8_t ier;  // interrupt enable
        uint8_t iir;  // interrupt identification
        uint8_t lcr;  // line control
        uint8_t mcr;  // modem control
        uint8_t lsr;  // line status
        uint8_t msr;  // modem status
        uint8_t scr;  // scratch
        uint16_t divisor;
    };
    struct LoopedByte {
        Nanos at;  // when it has been shifted through to the receiver
        uint8_t byte;
    };
    struct Incoming {
        uint8_t byte;
        Nanos due;  // it may enter RBR from then on
    };

    Nanos now() const { return m_clock.now(); }
    bool loop_back() const;
    bool dlab() const;

    uint8_t read_with_effects(uint16_t offset);
    uint8_t read_register(uint16_t offset);
    void write_register(uint16_t offset, uint8_t value);
    uint8_t read_rbr();
    uint8_t read_iir();
    uint8_t read_msr();
    void write_thr(uint8_t value);
    void write_ier(uint8_t value);
    void write_lcr(uint8_t value);
    void settings_written();
    void write_mcr(uint8_t value);

    void advance_transmitter(Nanos now);
    bool try_start_shift(Nanos at);
    void start_shift(uint8_t byte, Nanos at);
    void advance_receiver(Nanos now);
    std::optional<Incoming> take_incoming(Nanos now);
    void enter_rbr(uint8_t byte, Nanos at);
    void refresh_modem_status(Nanos now);
    ModemInputs looped_modem_inputs() const;
    void send_line_settings();
    void trace_line_settings(const LineSettings &settings);
    void trace_line_state(Nanos now);
    void send_modem_outputs();
    uint8_t identify_interrupt() const;
    void update_irq();
    void check_rules() const;

    const Clock &m_clock;
    SerialLine &m_line;
    Pic8259 &m_pic;
    int m_irq_source;

    Registers m_regs{};
    Nanos m_character_time{0};           // of the settings in m_regs (settings_written)
    bool m_thre_interrupt = false;       // THR emptied and IIR not yet read for it
    std::optional<Nanos> m_shift_end;    // the shift register is busy until then
    Nanos m_rx_next_due{0};              // the next byte is due no sooner than this
    std::optional<Incoming> m_incoming;  // taken from the line, waiting to be due and RBR free
    std::deque<LoopedByte> m_looped;     // loop-back bytes on their way to the receiver
    bool m_modem_inputs_known = false;
    std::optional<LineSettings> m_sent_settings;
    std::optional<ModemOutputs> m_sent_outputs;
    LineTrace *m_trace = nullptr;
    int m_trace_port = 0;
    bool m_line_up = true;  // as the trace last recorded it
    uint64_t m_bytes_received = 0;
};

}  // namespace pc
