#pragma once
// What stands behind an emulated 8250: a host line (tty, pseudo-terminal, TCP, loop-back plug)
// or a scripted line in the simulated machine. The UART hands it neutral line parameters and
// modem bits; only a backend knows termios, sockets or scripts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "platform/wait_hint.h"

namespace pc {

enum class Parity { none, odd, even, mark, space };

struct LineSettings {
    uint16_t divisor = 12;  // rate = 115200 / divisor; a divisor of 0 acts as 65536
    int data_bits = 5;      // 5 to 8
    Parity parity = Parity::none;
    int stop_bits = 1;  // 1 or 2 (with 5 data bits, 2 means one and a half)
    bool send_break = false;
    bool operator==(const LineSettings &) const = default;
};

struct ModemOutputs {
    bool dtr = false;
    bool rts = false;
    bool operator==(const ModemOutputs &) const = default;
};

struct ModemInputs {
    bool cts = false;
    bool dsr = false;
    bool ri = false;
    bool dcd = false;
    bool operator==(const ModemInputs &) const = default;
};

struct ReceivedByte {
    uint8_t byte;
    Nanos at;  // when it arrived
    // It came over a wire by then at the latest: the UART has it due no later, however the
    // character times of the bytes before it add up (never: they may hold it back).
    Nanos not_after = never;
};

class SerialLine {
public:
    virtual ~SerialLine() = default;
    // The programmed format changed (divisor, data bits, parity, stop bits, break).
    virtual void configure(const LineSettings &settings) = 0;
    virtual void set_modem_outputs(ModemOutputs outputs) = 0;
    virtual ModemInputs modem_inputs(Nanos now) = 0;
    // True when the line takes one more byte now: the wire is up and the host's own output
    // queue holds about one byte at most, so the UART never runs ahead of the wire.
    virtual bool can_transmit(Nanos now) = 0;
    // True when a byte this line refuses is late only because the host is (a queue of the
    // host's that drains late, a descheduled reader): a wire would have taken it at the line
    // rate, so the machine waits for the line rather than let the program's wait run out.
    virtual bool late_only_by_host() const { return false; }
    // The machine waited `limit` for this late line in vain: the program's waits run out from
    // now on, until the line takes a byte. A line with a user to tell names itself.
    virtual void late_limit_passed(Nanos limit) { (void)limit; }
    // A byte entered the transmit shift register at `now`.
    virtual void transmit(uint8_t byte, Nanos now) = 0;
    // The next received byte, if one has arrived by `now`. The UART paces the calls itself.
    // It reads through receive_timed() below; this plain path stays beside it because every
    // backend knows how to take a byte but few know more of its arrival than "by now": each
    // implements this, the default below times it, and only a line that can tell better (one
    // that reads in chunks, the scripted line) overrides the timed path.
    virtual std::optional<uint8_t> receive(Nanos now) = 0;
    // The same with the time the byte arrived, as near as the line can tell and never before
    // it did: the UART makes it due then, or one character time after the previous byte was
    // due, whichever is later, but not after `not_after`. `character_time` is the programmed
    // one: a line that reads bytes in chunks may tell from it when the earlier bytes of a chunk
    // had arrived at the latest. By default a byte arrived when it is taken.
    virtual std::optional<ReceivedByte> receive_timed(Nanos now, Nanos character_time)
    {
        (void)character_time;
        const std::optional<uint8_t> byte = receive(now);
        if (!byte)
            return std::nullopt;
        return ReceivedByte{*byte, now};
    }
    virtual WaitHint wait_hint(Nanos now) const = 0;
    // After an idle wait that looked at the descriptor of wait_hint(): whether it was readable.
    // A line that reads its descriptor only now and then reads it at once when it was.
    virtual void after_idle_wait(bool /*readable*/, Nanos /*now*/) {}
    // False while the line is lost (a device gone, a connection ended), until it is back.
    virtual bool is_up(Nanos now)
    {
        (void)now;
        return true;
    }
    // From now on the line may gather the bytes transmitted between two flush() calls into one
    // write to the host; the machine flushes before every wait of the host and at the end.
    virtual void gather_writes() {}
    virtual void flush() {}
};

// Opens the host line behind a COM port when the program first reaches for it. None: the line
// cannot be had (the opener has said why).
using SerialLineOpener = std::function<std::unique_ptr<SerialLine>()>;

}  // namespace pc
