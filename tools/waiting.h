#pragma once

#include <chrono>
#include <optional>

namespace unitsim {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// SIGINT and SIGTERM only set a flag. They stay blocked outside wait_for(), which lets them in
// atomically while it sleeps, so a stop request is never missed between a check and a wait.
bool install_stop_signals();
bool stop_requested();

enum class WaitOutcome { ready, timed_out, stopped, failed };

struct WaitResult {
    WaitOutcome outcome;
    short events = 0;  // what poll reported for the descriptor when ready
};

// Waits until fd shows one of the events, the deadline passes (none: no limit) or a stop is
// requested. A failure leaves errno set.
WaitResult wait_for(int fd, short events, std::optional<Clock::time_point> deadline);

}  // namespace unitsim
