#include "platform/host/process/host_clock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <poll.h>

namespace pc::host {
namespace {

constexpr auto nanos_per_second = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
// A wait that poll itself cannot do (it failed for another reason than a signal) is slept
// in steps of this length, so the machine still comes back to look.
constexpr Nanos poll_failure_pause = std::chrono::milliseconds(10);

timespec to_timespec(Nanos value)
{
    const auto count = value.count();
    return timespec{static_cast<time_t>(count / nanos_per_second),
                    static_cast<long>(count % nanos_per_second)};
}

[[gnu::hot]] void readable_watch(std::span<const IdleWatch> watch, std::vector<pollfd> &fds)
{
    fds.clear();
    for (const IdleWatch &entry : watch)
        fds.push_back(pollfd{entry.fd, POLLIN, 0});  // poll skips negative descriptors
}

}  // namespace

[[gnu::hot]] Nanos HostClock::now() const
{
    timespec ts{};
    // CLOCK_MONOTONIC cannot fail with a valid pointer on Linux.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

void HostClock::sleep_until(Nanos deadline)
{
    const timespec until = to_timespec(deadline);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

[[gnu::hot]] bool HostClock::idle_until(Nanos deadline, std::span<IdleWatch> watch)
{
    std::vector<pollfd> &fds = m_poll_fds;
    readable_watch(watch, fds);
    timespec timeout{};
    const timespec *timeout_ptr = nullptr;  // no deadline: wait for a descriptor or a signal
    if (deadline != never) {
        const Nanos left = deadline - now();
        if (left <= Nanos::zero())
            return false;
        timeout = to_timespec(left);
        timeout_ptr = &timeout;
    }
    if (ppoll(fds.data(), fds.size(), timeout_ptr, nullptr) >= 0) {
        for (size_t i = 0; i < watch.size(); ++i)
            watch[i].readable = fds[i].revents != 0;
        return true;
    }
    if (errno != EINTR)
        sleep_until(std::min(deadline, now() + poll_failure_pause));
    return false;
}

}  // namespace pc::host
