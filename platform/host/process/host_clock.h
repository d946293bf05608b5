#pragma once
// The host machine's clock: the monotonic clock, real sleeps, and the idle wait in poll.

#include <vector>

#include <poll.h>

#include "platform/clock.h"

namespace pc::host {

class HostClock final : public Clock {
public:
    Nanos now() const override;
    // Sleeps to the absolute `deadline`; a signal does not cut the sleep short.
    void sleep_until(Nanos deadline) override;
    // Waits until one of `watch` is readable, `deadline` passes, or a signal arrives.
    bool idle_until(Nanos deadline, std::span<IdleWatch> watch) override;
    bool sleep_watching(Nanos deadline, std::span<IdleWatch> watch) override
    {
        return idle_until(deadline, watch);  // the host's wait is the same either way
    }

private:
    std::vector<pollfd> m_poll_fds;  // kept from wait to wait: an idle wait allocates nothing
};

}  // namespace pc::host
