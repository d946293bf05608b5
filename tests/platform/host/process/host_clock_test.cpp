// The host clock: sleeps reach their deadline, and the idle wait ends on a readable
// descriptor, at its deadline, or on a signal. Only the order of times is checked.

#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/host/process/host_clock.h"

namespace {

using namespace std::chrono_literals;
using pc::host::HostClock;

class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe2(m_ends, O_CLOEXEC), 0); }
    ~Pipe()
    {
        close(m_ends[0]);
        close(m_ends[1]);
    }
    int read_end() const { return m_ends[0]; }
    void put_byte() { EXPECT_EQ(write(m_ends[1], "x", 1), 1); }

private:
    int m_ends[2] = {-1, -1};
};

TEST(HostClock, SleepReachesTheDeadline)
{
    HostClock clock;
    const pc::Nanos deadline = clock.now() + 3ms;
    clock.sleep_until(deadline);
    EXPECT_GE(clock.now(), deadline);
}

TEST(HostClock, IdleEndsWhenADescriptorIsReadableAndTellsWhichOne)
{
    HostClock clock;
    Pipe quiet;
    Pipe ready;
    ready.put_byte();
    pc::IdleWatch watch[] = {{-1}, {quiet.read_end()}, {ready.read_end()}};
    const pc::Nanos deadline = clock.now() + 60s;
    EXPECT_TRUE(clock.idle_until(deadline, watch));
    EXPECT_LT(clock.now(), deadline);
    EXPECT_FALSE(watch[0].readable);
    EXPECT_FALSE(watch[1].readable);
    EXPECT_TRUE(watch[2].readable);
}

TEST(HostClock, IdleEndsAtTheDeadlineWithNothingReadable)
{
    HostClock clock;
    Pipe quiet;
    pc::IdleWatch watch[] = {{quiet.read_end(), true}};
    const pc::Nanos deadline = clock.now() + 3ms;
    EXPECT_TRUE(clock.idle_until(deadline, watch));
    EXPECT_GE(clock.now(), deadline);
    EXPECT_FALSE(watch[0].readable);
}

TEST(HostClock, IdlePastItsDeadlineLooksAtNothing)
{
    HostClock clock;
    Pipe ready;
    ready.put_byte();
    pc::IdleWatch watch[] = {{ready.read_end()}};
    EXPECT_FALSE(clock.idle_until(clock.now() - 1ms, watch));
    EXPECT_FALSE(watch[0].readable);
}

void on_wake_signal(int) {}

TEST(HostClock, IdleWithoutDeadlineEndsOnASignal)
{
    struct sigaction action {};
    action.sa_handler = on_wake_signal;  // no SA_RESTART: the wait sees EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

    HostClock clock;
    Pipe quiet;
    pc::IdleWatch watch[] = {{quiet.read_end()}};
    const pthread_t waiter = pthread_self();
    std::atomic<bool> woken{false};
    // Signals until the wait has ended, so one sent before the wait began does no harm; a
    // wait that a signal cannot end runs into the test's time limit.
    std::thread waker([waiter, &woken] {
        while (!woken) {
            std::this_thread::sleep_for(20ms);
            pthread_kill(waiter, SIGUSR1);
        }
    });
    EXPECT_FALSE(clock.idle_until(pc::never, watch));  // a signal: nothing was looked at
    woken = true;
    waker.join();
    signal(SIGUSR1, SIG_DFL);
}

}  // namespace
