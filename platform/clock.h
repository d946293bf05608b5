#pragma once
// The machine's single source of time: the monotonic clock on the host, a virtual clock in
// the simulated machine.

#include <chrono>
#include <cstdint>
#include <span>

namespace pc {

using Nanos = std::chrono::nanoseconds;
inline constexpr Nanos never = Nanos::max();

class Clock {
public:
    virtual ~Clock() = default;
    virtual Nanos now() const = 0;
    // Let time pass until `deadline` (the I/O cost of port accesses, a timer wait).
    virtual void sleep_until(Nanos deadline) = 0;
    // The idle machine: wait until one of `fds` is readable, or `deadline`, whichever is first.
    // A virtual clock has no descriptors to wait on and jumps to `deadline`.
    virtual void idle_until(Nanos deadline, std::span<const int> fds) = 0;
};

}  // namespace pc
