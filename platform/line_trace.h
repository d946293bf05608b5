#pragma once
// Where the machine records what happens on its serial lines when a trace is switched on: each
// byte that leaves a UART's shift register or enters its RBR, the line settings and modem lines
// the program sets, the modem lines it sees change, a line lost and back, and the program's
// end. Times are the machine clock's. The devices see this interface only; the writer behind it
// formats and stores the events.

#include <cstdint>

#include "platform/clock.h"
#include "platform/serial_line.h"

namespace pc {

enum class TraceDirection : uint8_t { sent, received };

class LineTrace {
public:
    virtual ~LineTrace() = default;

    // `port` is the COM port's index (0 for COM1). `character_time` is the programmed one:
    // bytes of one direction within two of them of each other are shown together.
    virtual void byte(int port, TraceDirection direction, uint8_t value, Nanos at,
                      Nanos character_time) = 0;
    // The programmed rate and format (break is its own event below).
    virtual void settings(int port, const LineSettings &settings, Nanos at) = 0;
    virtual void line_break(int port, bool on, Nanos at) = 0;
    virtual void modem_outputs(int port, ModemOutputs outputs, Nanos at) = 0;
    virtual void modem_inputs(int port, ModemInputs inputs, Nanos at) = 0;
    // Lost and back again; a lost line is written out at once.
    virtual void line_state(int port, bool up, Nanos at) = 0;
    // The program has ended: everything is written out.
    virtual void program_end(Nanos at) = 0;

    // Everything recorded so far goes out now (a break request).
    virtual void flush(Nanos now) = 0;
    // The machine's regular look: what has been waiting long enough goes out.
    virtual void tick(Nanos now) = 0;
    // When tick() next has something to do; `never` while nothing waits.
    virtual Nanos next_tick() const = 0;
};

}  // namespace pc
