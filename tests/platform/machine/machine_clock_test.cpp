// The machine's time over a clock whose sleeps end late by as much as a test says: a lead
// passes short sleeps at once, a sleep on time leaves the machine its wake margin ahead, and a
// late wake-up leaves it at the time it meant to wake, to catch up without losing that time.

#include <array>
#include <optional>

#include <gtest/gtest.h>

#include "platform/machine/machine_clock.h"

namespace {

using pc::Nanos;
using std::chrono::milliseconds;

class LateClock : public pc::Clock {
public:
    Nanos now() const override { return m_now; }
    void sleep_until(Nanos deadline) override
    {
        ++sleeps;
        m_now = std::max(m_now, deadline + lateness);
    }
    bool idle_until(Nanos deadline, std::span<pc::IdleWatch>) override
    {
        ++sleeps;
        if (descriptor_after && *descriptor_after < deadline - m_now)
            m_now += *descriptor_after;  // a descriptor turned readable and ended the wait
        else if (deadline != pc::never)
            m_now = std::max(m_now, deadline + lateness);
        return true;
    }
    void run_for(Nanos duration) { m_now += duration; }

    Nanos lateness{0};
    std::optional<Nanos> descriptor_after;  // into an idle wait: a descriptor ends it
    int sleeps = 0;

private:
    Nanos m_now = std::chrono::seconds(100);
};

class MachineClockTest : public testing::Test {
protected:
    LateClock beneath;
    int waits = 0;
    pc::MachineClock clock{
        beneath, {milliseconds(8), milliseconds(2), milliseconds(100)}, [this] { ++waits; }};
};

TEST_F(MachineClockTest, ASleepWithinTheLeadPassesAtOnce)
{
    const Nanos start = clock.now();
    clock.sleep_until(start + milliseconds(5));
    EXPECT_EQ(clock.now(), start + milliseconds(5));
    EXPECT_EQ(beneath.now(), start);
    EXPECT_EQ(beneath.sleeps, 0);
    EXPECT_EQ(waits, 0);
}

TEST_F(MachineClockTest, ASleepOnTimeWakesItsMarginAheadAndWritesOutFirst)
{
    const Nanos deadline = clock.now() + milliseconds(20);
    clock.sleep_until(deadline);
    EXPECT_EQ(clock.now(), deadline);
    EXPECT_EQ(beneath.now(), deadline - milliseconds(2));
    EXPECT_EQ(waits, 1);
}

TEST_F(MachineClockTest, ALateWakeUpResumesAtItsTimeAndCatchesUpWithoutSleeping)
{
    beneath.lateness = milliseconds(30);
    const Nanos deadline = clock.now() + milliseconds(20);
    clock.sleep_until(deadline);
    EXPECT_EQ(clock.now(), deadline) << "no time lost to the late wake-up";
    EXPECT_EQ(beneath.now(), deadline + milliseconds(28));
    beneath.lateness = Nanos{0};
    for (int step = 1; step <= 5; ++step) {
        clock.sleep_until(deadline + step * milliseconds(5));
        EXPECT_EQ(clock.now(), deadline + step * milliseconds(5));
    }
    EXPECT_EQ(beneath.sleeps, 1) << "the sleeps of the catch-up are passed";
    clock.sleep_until(deadline + milliseconds(60));
    EXPECT_EQ(beneath.sleeps, 2) << "caught up: it sleeps again";
    EXPECT_EQ(clock.now(), deadline + milliseconds(60));
}

TEST_F(MachineClockTest, NeverMoreThanTheLagBehindNorGoesBack)
{
    beneath.lateness = milliseconds(500);
    const Nanos before = clock.now();
    clock.sleep_until(before + milliseconds(20));
    EXPECT_EQ(clock.now(), beneath.now() - milliseconds(100));
    const Nanos after_sleep = clock.now();
    beneath.lateness = Nanos{0};
    clock.idle_until(pc::never, {});  // a descriptor ended the wait: that is now
    EXPECT_GE(clock.now(), after_sleep);
    EXPECT_EQ(clock.now(), beneath.now());
}

// A line holding the next byte for its host queue: catching up, or passing sleeps within the
// lead, would spend the program's transmit wait in no time of the host's, so the machine keeps
// the host's pace until its next real wait.
TEST_F(MachineClockTest, KeepingPaceEndsTheCatchUpKeepsALeadAndSleepsUntilTheNextRealWait)
{
    beneath.lateness = milliseconds(30);
    clock.sleep_until(clock.now() + milliseconds(20));
    ASSERT_LT(clock.now(), beneath.now()) << "behind, catching up";
    beneath.lateness = Nanos{0};
    clock.keep_pace();
    EXPECT_EQ(clock.now(), beneath.now()) << "the catch-up is given up";
    for (int step = 1; step <= 3; ++step) {
        clock.sleep_watching(clock.now() + milliseconds(1), {});
        beneath.run_for(milliseconds(1));
    }
    EXPECT_EQ(beneath.sleeps, 2) << "a sleep within the lead is slept, once";
    clock.sleep_until(clock.now() + milliseconds(1));
    EXPECT_EQ(beneath.sleeps, 2) << "after the real wait the lead serves again";
    const Nanos ahead = clock.now();
    ASSERT_GT(ahead, beneath.now());
    clock.keep_pace();
    EXPECT_EQ(clock.now(), ahead) << "a lead is kept: the machine's time never goes back";
}

// A line that gathers received bytes until a time of the host's: the wait that ends then lasts
// until the clock beneath reaches it, however far ahead the machine ran, and is never passed
// within the lead. The machine's time is then the deadline, and it goes back to its lead after.
TEST_F(MachineClockTest, MeetingTheHostsTimeWaitsForTheClockBeneath)
{
    clock.sleep_until(clock.now() + milliseconds(6));
    const Nanos ahead = clock.now();
    ASSERT_EQ(ahead - beneath.now(), milliseconds(6)) << "ahead within the lead";
    const Nanos deadline = ahead + milliseconds(1);
    clock.meet_host_time();
    clock.idle_until(deadline, {});
    EXPECT_EQ(beneath.sleeps, 1) << "not passed within the lead";
    EXPECT_EQ(beneath.now(), deadline) << "the clock beneath reached the deadline";
    EXPECT_EQ(clock.now(), deadline);
    clock.sleep_until(clock.now() + milliseconds(5));
    EXPECT_EQ(beneath.sleeps, 1) << "the next wait is passed within the lead again";
}

// The wake-up's time is what now() read as the wait ended, however it ended: at its deadline
// (on time or late, the machine resuming at the deadline), or early, ended by a descriptor. It
// stays the time of that wake-up while the clock runs on.
TEST(MachineClock, TheWakeUpsTimeIsTheMachinesTimeAsTheWaitEnded)
{
    struct Case {
        Nanos lateness;
        std::optional<Nanos> descriptor_after;
    };
    for (const Case c : {Case{Nanos{0}, std::nullopt}, Case{milliseconds(30), std::nullopt},
                         Case{milliseconds(300), std::nullopt}, Case{Nanos{0}, milliseconds(7)}}) {
        LateClock beneath;
        beneath.lateness = c.lateness;
        beneath.descriptor_after = c.descriptor_after;
        pc::MachineClock clock{
            beneath, {milliseconds(8), milliseconds(2), milliseconds(100)}, [] {}};
        const Nanos deadline = clock.now() + milliseconds(20);
        std::array<pc::IdleWatch, 1> watch{};
        ASSERT_TRUE(clock.idle_until(deadline, watch));
        const Nanos woke = clock.now();
        EXPECT_EQ(clock.woke_at(), woke) << c.lateness.count();
        if (!c.descriptor_after && c.lateness < milliseconds(100)) {
            EXPECT_EQ(woke, deadline);
        }
        beneath.run_for(milliseconds(1));
        EXPECT_EQ(clock.woke_at(), woke);
        EXPECT_EQ(clock.now(), woke + milliseconds(1));
    }
}

TEST(MachineClock, WithoutSlackIsTheClockBeneath)
{
    LateClock beneath;
    pc::MachineClock clock{beneath, {}, [] {}};
    for (Nanos step : {Nanos{milliseconds(1)}, Nanos{milliseconds(7)}, Nanos{1}}) {
        beneath.run_for(step);
        EXPECT_EQ(clock.now(), beneath.now());
        clock.sleep_until(clock.now() + step);
        EXPECT_EQ(clock.now(), beneath.now());
        clock.idle_until(clock.now() + step, {});
        EXPECT_EQ(clock.now(), beneath.now());
    }
}

}  // namespace
