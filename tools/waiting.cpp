/*
 * Turns stop signals into a flag and waits on one descriptor with ppoll, which swaps in the stored
 * mask just for the sleep. install_stop_signals() must run first to fill that mask. The flag is
 * never cleared, so after a stop request further waits end at once.
 */
#include "tools/waiting.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <poll.h>

namespace unitsim {

namespace {

volatile std::sig_atomic_t g_stop_requested = 0;
sigset_t g_wait_mask;  // the mask in force while waiting: the stop signals let in

void on_stop_signal(int) { g_stop_requested = 1; }

timespec time_left(Clock::time_point deadline)
{
    // A passed deadline becomes zero, which makes ppoll check once without sleeping; it rejects
    // negative times.
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    // 1500 ms gives 1 s and 500000000 ns.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    return timespec{static_cast<std::time_t>(seconds.count()),
                    static_cast<long>(nanoseconds.count())};
}

}  // namespace

bool install_stop_signals()
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, &g_wait_mask) != 0)
        return false;
    // The saved mask may already block these signals, inherited from the parent process, so they
    // are removed explicitly.
    sigdelset(&g_wait_mask, SIGINT);
    sigdelset(&g_wait_mask, SIGTERM);

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

bool stop_requested() { return g_stop_requested != 0; }

WaitResult wait_for(int fd, short events, std::optional<Clock::time_point> deadline)
{
    while (!stop_requested()) {
        pollfd watched{fd, events, 0};
        timespec timeout{};
        // Recomputed each round, so an interrupted wait does not extend the deadline.
        if (deadline)
            timeout = time_left(*deadline);
        const int count = ::ppoll(&watched, 1, deadline ? &timeout : nullptr, &g_wait_mask);
        if (count > 0)
            return {WaitOutcome::ready, watched.revents};
        if (count == 0)
            return {WaitOutcome::timed_out};
        // After EINTR the loop condition tells a stop request from other signals.
        if (errno != EINTR)
            return {WaitOutcome::failed};
    }
    return {WaitOutcome::stopped};
}

}  // namespace unitsim
