#pragma once
// The keyboard behind DOS input status and direct input: DOS key codes, a function or cursor
// key as 0 followed by its scan code.

#include <cstdint>

#include "platform/clock.h"
#include "platform/wait_hint.h"

namespace pc {

class Keyboard {
public:
    virtual ~Keyboard() = default;
    // True when a key code can be read now. Never blocks.
    virtual bool key_waiting(Nanos now) = 0;
    // The next key code; called only after key_waiting() said true.
    virtual uint8_t read_key(Nanos now) = 0;
    virtual WaitHint wait_hint(Nanos now) const = 0;
    // After an idle wait that looked at the descriptor of wait_hint(): whether it was readable.
    // A keyboard that looks at its input only now and then looks at once when it was.
    virtual void after_idle_wait(bool /*readable*/, Nanos /*now*/) {}
    // True when the key last read stood for a break request (Ctrl-C, a closed terminal, a
    // termination signal) rather than a key typed.
    virtual bool last_key_was_break() const { return false; }
};

}  // namespace pc
