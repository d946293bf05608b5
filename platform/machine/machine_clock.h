#pragma once
// The machine's own time, on the host's clock (or the simulated one). It may run a little
// ahead of that clock: a sleep that ends within the lead is not slept but passed at once, and
// a sleep that is slept ends wake_margin before its time, so the machine does several
// milliseconds of its work per wake-up (several characters on a line), and a real line's own
// output queue still holds wake_margin of bytes for the wire when it wakes. And it may fall a
// little behind it: after a wake-up that came late it resumes at the time it meant to wake, up
// to max_lag behind the host's clock, and passes its next sleeps without sleeping until it has
// caught up, so no character time is lost to a busy host. With no lead and no lag it is the
// clock beneath, exactly.
//
// On the host (host_timing, machine.h) the lead is 16 ms: about eight characters per wake-up
// at 4800 baud, the screen's text and the lines' bytes going out once per wake-up; it is less
// than a polled part's look interval (20 ms, wait_hint.h), so that the waits, not looks
// between them, find what arrived. While a line holds a byte in THR, the machine keeps the
// host's pace (keep_pace): no catch-up and no sleep passed within the lead until its next real
// wait, since the host's queue is full and the wire busy, and catching up would only spend the
// driver's transmit wait. A line that gathers received bytes for a read at a time of the
// host's has the next wait end when the host reaches it (meet_host_time). Gathered line bytes
// that would fill the host's queue go out at once, not at the next wake-up. The simulated
// machine has no lead and no lag.

#include <functional>

#include "platform/clock.h"

namespace pc {

struct ClockSlack {
    Nanos lead{0};         // how far the machine may run ahead of the clock beneath
    Nanos wake_margin{0};  // how far ahead of it a wake-up on time leaves it (<= lead)
    Nanos max_lag{0};      // how far behind it a late wake-up may leave it
};

class MachineClock final : public Clock {
public:
    // `before_wait` runs before every real wait (the console and lines write out what they
    // gathered since the last one).
    MachineClock(Clock &beneath, ClockSlack slack, std::function<void()> before_wait);

    Nanos now() const override { return m_beneath.now() + m_offset; }
    void sleep_until(Nanos deadline) override;
    bool idle_until(Nanos deadline, std::span<IdleWatch> watch) override;
    bool sleep_watching(Nanos deadline, std::span<IdleWatch> watch) override;
    // The machine can go on no faster than the clock beneath for now: a line holds its next
    // byte until the host's own queue has room, or gathers received bytes until a time of the
    // host's, which only the host's time brings. Its time stops running behind that clock, and
    // its waits up to the next real one last what is left to their deadlines in the host's
    // time, not passed within the lead. Otherwise a machine catching up, or running ahead,
    // would spend the program's whole transmit wait in no time at all, or look at the line
    // before the bytes it waits for could have come.
    void keep_pace();
    // As keep_pace(), and the next wait ends when the clock beneath reaches its deadline: a
    // line gathers received bytes until a time of the host's, which a machine ahead of that
    // clock would reach before the bytes could have come.
    void meet_host_time();
    // The machine's time when the last wait that looked at its descriptors ended: what now()
    // read then, so that the work a wake-up brings starts from it without another clock read.
    Nanos woke_at() const { return m_woke_at; }
    // The waits made on the clock beneath so far (not those passed at once).
    long waits_beneath() const { return m_waits_beneath; }

private:
    using WatchingWait = bool (Clock::*)(Nanos, std::span<IdleWatch>);
    bool wait_watching(Nanos deadline, std::span<IdleWatch> watch, WatchingWait wait);
    bool pass_at_once(Nanos deadline);
    void settle_after_wait(Nanos deadline, Nanos before);
    // How much earlier than its deadline a wait ends beneath. Keeping pace, a wait lasts what
    // is left to its deadline in the host's time: the machine may be ahead of the clock.
    Nanos wake_margin() const
    {
        if (m_meeting_host_time)
            return Nanos::zero();
        return m_keeping_pace ? m_offset : m_slack.wake_margin;
    }
    void resume_at(Nanos deadline);
    Nanos resumed_offset(Nanos deadline, Nanos woke) const;

    Clock &m_beneath;
    ClockSlack m_slack;
    std::function<void()> m_before_wait;
    Nanos m_offset{0};            // machine time minus the time beneath: within [-max_lag, lead]
    bool m_keeping_pace = false;  // until the next real wait
    bool m_meeting_host_time = false;  // the same
    Nanos m_woke_at{0};
    long m_waits_beneath = 0;
};

}  // namespace pc
