#pragma once
// How many raw bytes a network line may read from its server: a small multiple of what the
// line's rate carries. Data beyond the rate waits in the socket, where TCP holds the server
// back, so the budget costs real data nothing; traffic that carries no data (NOPs,
// negotiations, an endless subnegotiation) costs little. A line whose budget is spent waits
// for it to refill without watching its socket.

#include <cstddef>

#include "platform/clock.h"

namespace pc::host {

class ReadBudget {
public:
    static constexpr int rate_multiple = 4;
    static constexpr size_t burst = 1024;  // the most that builds up while nothing is read
    static constexpr Nanos wake_interval = std::chrono::milliseconds(250);

    // At the UART's power-on format until the program sets its own.
    ReadBudget();
    // Reads at `rate_multiple` bytes per `character_time`, the time one character takes.
    void set_character_time(Nanos character_time);
    size_t available(Nanos now) const;
    void spend(size_t bytes, Nanos now);
    // What a line waits to have before it reads again: a quarter of a second's worth (at most
    // half a burst), so that a flood wakes it a few times a second at any rate.
    size_t step() const;
    // When `bytes` (at most a burst) are available again; `now` when they are.
    Nanos available_at(size_t bytes, Nanos now) const;

private:
    Nanos paid_until(Nanos now) const;

    Nanos m_byte_time{};
    Nanos m_paid_until = Nanos::min() / 2;  // the bytes read so far are paid for until then
};

}  // namespace pc::host
