#include "platform/machine/machine_clock.h"

#include <algorithm>

namespace pc {

MachineClock::MachineClock(Clock &beneath, ClockSlack slack, std::function<void()> before_wait)
    : m_beneath(beneath), m_slack(slack), m_before_wait(std::move(before_wait))
{
}

void MachineClock::sleep_until(Nanos deadline)
{
    if (pass_at_once(deadline))
        return;
    m_before_wait();
    ++m_waits_beneath;
    m_beneath.sleep_until(deadline - wake_margin());
    m_keeping_pace = m_meeting_host_time = false;
    resume_at(deadline);
}

[[gnu::hot]] bool MachineClock::idle_until(Nanos deadline, std::span<IdleWatch> watch)
{
    return wait_watching(deadline, watch, &Clock::idle_until);
}

[[gnu::hot]] bool MachineClock::sleep_watching(Nanos deadline, std::span<IdleWatch> watch)
{
    return wait_watching(deadline, watch, &Clock::sleep_watching);
}

// Either wait on the clock beneath, after the lead has had its say, and the machine's time
// after it.
[[gnu::hot]] bool MachineClock::wait_watching(Nanos deadline, std::span<IdleWatch> watch,
                                              WatchingWait wait)
{
    if (deadline != never && pass_at_once(deadline))
        return false;
    const Nanos before = now();
    m_before_wait();
    ++m_waits_beneath;
    const bool looked =
        (m_beneath.*wait)(deadline == never ? never : deadline - wake_margin(), watch);
    settle_after_wait(deadline, before);
    return looked;
}

// After a wait planned to end wake_margin before `deadline` (never: no end planned) that
// began at `before`: one that lasted its time resumes at `deadline`; one that a descriptor
// (or a signal) ended happened now, not at a planned time.
[[gnu::hot]] void MachineClock::settle_after_wait(Nanos deadline, Nanos before)
{
    const Nanos margin = wake_margin();
    m_keeping_pace = m_meeting_host_time = false;
    const Nanos woke = m_beneath.now();
    if (deadline != never && woke >= deadline - margin)
        m_offset = resumed_offset(deadline, woke);
    else
        m_offset = std::max(before - woke, Nanos::zero());
    m_woke_at = woke + m_offset;
}

void MachineClock::keep_pace()
{
    m_offset = std::max(m_offset, Nanos::zero());
    m_keeping_pace = true;
}

void MachineClock::meet_host_time()
{
    keep_pace();
    m_meeting_host_time = true;
}

// A deadline already passed, or within the lead: the machine's time moves to it at once.
[[gnu::hot]] bool MachineClock::pass_at_once(Nanos deadline)
{
    const Nanos beneath = m_beneath.now();
    if (deadline <= beneath + m_offset)
        return true;
    if (m_keeping_pace || deadline > beneath + m_slack.lead)
        return false;
    m_offset = deadline - beneath;
    return true;
}

// After a wait planned to end wake_margin before `deadline`: the machine goes on from `deadline`,
// unless the wake-up came later than max_lag after it.
void MachineClock::resume_at(Nanos deadline)
{
    m_offset = resumed_offset(deadline, m_beneath.now());
}

[[gnu::hot]] Nanos MachineClock::resumed_offset(Nanos deadline, Nanos woke) const
{
    return std::clamp(deadline - woke, -m_slack.max_lag, m_slack.lead);
}

}  // namespace pc
