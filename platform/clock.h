#pragma once
// The machine's single source of time: the monotonic clock on the host, a virtual clock in
// the simulated machine.

#include <chrono>
#include <cstdint>
#include <span>

namespace pc {

using Nanos = std::chrono::nanoseconds;
inline constexpr Nanos never = Nanos::max();

// A descriptor the idle machine waits on, and what the wait found it to be.
struct IdleWatch {
    int fd = -1;            // a negative one is not looked at
    bool readable = false;  // data, its end or an error waits on it
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual Nanos now() const = 0;
    // Let time pass until `deadline` (the I/O cost of port accesses, a timer wait).
    virtual void sleep_until(Nanos deadline) = 0;
    // The idle machine: wait until one of `watch` is readable, or `deadline`, whichever is
    // first. True when the wait looked at the descriptors, each `readable` then telling what it
    // found; false when it ended without looking (a signal, a failed wait, a deadline passed at
    // once). A virtual clock has no descriptors to wait on and jumps to `deadline`.
    virtual bool idle_until(Nanos deadline, std::span<IdleWatch> watch) = 0;
    // A sleep (the machine is busy, as in sleep_until) that a descriptor of `watch` turning
    // readable may end early, telling what it found as idle_until does. A clock without
    // descriptors just sleeps.
    virtual bool sleep_watching(Nanos deadline, std::span<IdleWatch> watch)
    {
        (void)watch;
        sleep_until(deadline);
        return false;
    }
};

}  // namespace pc
