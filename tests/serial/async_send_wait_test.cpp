// The transmit wait answered at once: on the simulated PC, the driver sends the same bytes at
// the same times, and gives up the same ones at the same times, whether the machine moves its
// time on to the moment THR empties or the driver reads LSR until it does.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_reset.h"
#include "platform/dos.h"
#include "platform/sim/sim_machine.h"
#include "serial/async.h"

namespace {

using pc::Nanos;
using pc::sim::SentByte;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int32_t rate = 9600;

// What a run of sends did: the driver's answer for each byte and when a given-up send
// returned, the line's record of each byte taken, and the reads moving time stood for.
struct SendOutcome {
    std::vector<int> accepted;
    std::vector<Nanos> given_up_at;
    std::vector<SentByte> on_line;
    long reads_passed = 0;
};

struct Hold {
    Nanos from;
    Nanos until;
};

SendOutcome send_all(bool answer_at_once, std::optional<Hold> hold, int bytes)
{
    pc::MachineTiming timing = pc::sim::sim_timing;
    timing.answer_transmit_waits = answer_at_once;
    pc::sim::SimMachine sim(timing);
    sim.set_io_recording(false);  // a record sees every read: none would be passed over
    reset_async_globals();
    pc::sim::ScriptedLine &line = sim.attach_scripted_line(0);
    if (hold)
        line.hold_transmitter(hold->from, hold->until);
    EXPECT_EQ(Async_Open(0, rate, 8, 1, 0, 0), 1);
    SendOutcome outcome;
    for (int i = 0; i < bytes; ++i) {
        const int accepted = Async_Send(static_cast<uint8_t>('a' + i % 26));
        outcome.accepted.push_back(accepted);
        if (!accepted)
            outcome.given_up_at.push_back(sim.clock().now());
    }
    Async_Close();
    outcome.on_line = line.sent();
    outcome.reads_passed = sim.machine().transmit_reads_passed();
    return outcome;
}

struct WaitCase {
    std::string name;
    std::optional<Hold> hold;  // the line takes nothing in this span
    int bytes;
    int expect_given_up;
    bool expect_passed;  // reads were passed over at all
};

class AsyncSendWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(AsyncSendWait, EndsAsTheReadsWouldHaveEndedIt)
{
    const WaitCase c = GetParam();
    const SendOutcome polled = send_all(false, c.hold, c.bytes);
    const SendOutcome answered = send_all(true, c.hold, c.bytes);
    EXPECT_EQ(polled.reads_passed, 0);
    EXPECT_EQ(answered.reads_passed > 0, c.expect_passed);
    EXPECT_EQ(answered.accepted, polled.accepted);
    EXPECT_EQ(answered.given_up_at, polled.given_up_at);
    ASSERT_EQ(answered.on_line.size(), polled.on_line.size());
    for (size_t i = 0; i < polled.on_line.size(); ++i)
        EXPECT_EQ(answered.on_line[i], polled.on_line[i]) << "byte " << i;
    EXPECT_EQ(static_cast<int>(polled.given_up_at.size()), c.expect_given_up);
    if (!c.hold) {  // nearly every read of a wait of about a character time is passed over
        EXPECT_GE(answered.reads_passed, (c.bytes - 2) * 1000L);
    }
}

// At 9600 a character takes about 1042 us; the driver's budget is 32767 reads of 1 us each.
const Nanos hold_start = milliseconds(5);

INSTANTIATE_TEST_SUITE_P(
    Lines, AsyncSendWait,
    ::testing::Values(WaitCase{"takes_every_byte", std::nullopt, 40, 0, true},
                      WaitCase{"stalls_within_the_budget",
                               Hold{hold_start, hold_start + milliseconds(20)}, 40, 0, true},
                      WaitCase{"stalls_just_within_the_budget",
                               Hold{hold_start, hold_start + microseconds(31'500)}, 40, 0, true},
                      WaitCase{"stalls_past_the_budget",
                               Hold{hold_start, hold_start + milliseconds(40)}, 40, 1, true},
                      WaitCase{"takes_nothing_after_a_while", Hold{hold_start, pc::never}, 12, 6,
                               true},
                      WaitCase{"never_takes_a_byte", Hold{Nanos{0}, pc::never}, 4, 3, false}),
    [](const ::testing::TestParamInfo<WaitCase> &info) { return info.param.name; });

// The machine passes reads over only within the driver's own budget.
TEST(AsyncSendWaitBudget, IsTheOneTheMachineCountsWith)
{
    reset_async_globals();
    EXPECT_EQ(MaxInt, pc::transmit_wait_reads);
}

// The budget's edge, read for read: a UART whose character takes a little longer than the
// budget (divisor 378: 32812.5 us), a byte shifting and one in THR, and the driver's loop
// started a few reads earlier or later each time, so that THR's offer falls just within the
// budget, on its last read, or just past it. The loop must end the same way at the same time.
struct EdgeOutcome {
    bool found_empty;
    Nanos at;
    bool operator==(const EdgeOutcome &) const = default;
};

EdgeOutcome wait_at_the_edge(bool answer_at_once, int delay_reads)
{
    pc::MachineTiming timing = pc::sim::sim_timing;
    timing.answer_transmit_waits = answer_at_once;
    pc::sim::SimMachine sim(timing);
    sim.set_io_recording(false);
    sim.attach_scripted_line(0);
    constexpr uint16_t base = 0x3F8, lcr = 3, lsr = 5, mcr = 4, thr = 0, dlm = 1;
    outportb(base + lcr, 0x80);
    outportb(base + thr, 378 & 0xFF);
    outportb(base + dlm, 378 >> 8);
    outportb(base + lcr, 0x03);
    outportb(base + thr, 'a');  // shifts at once
    outportb(base + thr, 'b');  // waits in THR for a character time
    for (int i = 0; i < delay_reads; ++i)
        inportb(0x21);           // another device: time passes, the wait has not begun
    outportb(base + mcr, 0x0B);  // the driver's write before its wait
    long budget = pc::transmit_wait_reads;
    while (budget != 0) {
        if (inportb(base + lsr) & 0x20)
            return {true, sim.clock().now()};
        --budget;
    }
    return {false, sim.clock().now()};
}

TEST(AsyncSendWaitEdge, OfferOnTheBudgetsLastReadIsSeenAndOnePastItIsNot)
{
    int found = 0, missed = 0;
    for (int delay = 30; delay <= 60; ++delay) {
        const EdgeOutcome polled = wait_at_the_edge(false, delay);
        EXPECT_EQ(wait_at_the_edge(true, delay), polled) << "delay " << delay;
        ++(polled.found_empty ? found : missed);
    }
    EXPECT_GT(found, 0) << "the edge lies within the delays tried";
    EXPECT_GT(missed, 0) << "the edge lies within the delays tried";
}

}  // namespace

namespace {

// A line whose host is late to take the bytes (a queue that drains late, a reader descheduled):
// the machine waits for it, so the driver gives up no byte, and the bytes leave as the line
// takes them, one character apart after the wait. A line that takes nothing for the machine's
// whole limit lets the driver's wait run out as its reads would, once the limit has passed,
// and at once for the bytes after it.
struct LateCase {
    Nanos refuses_for;
    bool all_taken;
};

class AsyncSendToLateHost : public ::testing::TestWithParam<LateCase> {};

TEST_P(AsyncSendToLateHost, GivesUpNoByteTheLineTakesWithinTheLimit)
{
    const LateCase c = GetParam();
    pc::sim::SimMachine sim;
    sim.set_io_recording(false);
    reset_async_globals();
    pc::sim::ScriptedLine &line = sim.attach_scripted_line(0);
    line.set_late_only_by_host(true);
    const Nanos from = milliseconds(5);
    const Nanos until = c.refuses_for == pc::never ? pc::never : from + c.refuses_for;
    line.hold_transmitter(from, until);
    ASSERT_EQ(Async_Open(0, rate, 8, 1, 0, 0), 1);
    constexpr int bytes = 20;
    std::vector<Nanos> given_up_at;
    for (int i = 0; i < bytes; ++i) {
        const Nanos before = sim.clock().now();
        if (!Async_Send(static_cast<uint8_t>('a' + i)))
            given_up_at.push_back(sim.clock().now() - before);
    }
    sim.machine().drain_transmitters(milliseconds(10));  // the last byte leaves THR
    const Nanos character = Nanos(10'000'000'000LL / rate);
    const std::vector<SentByte> &sent = line.sent();
    EXPECT_EQ(line.late_limits_passed(), c.all_taken ? 0 : 1) << "the line is named once";
    if (c.all_taken) {
        EXPECT_TRUE(given_up_at.empty());
        ASSERT_EQ(sent.size(), static_cast<size_t>(bytes));
        size_t first_late = 0;
        while (first_late < sent.size() && sent[first_late].at < from)
            ++first_late;
        ASSERT_LT(first_late, sent.size());
        EXPECT_GE(sent[first_late].at, until);
        EXPECT_LT(sent[first_late].at, until + character) << "taken as the line allows";
        for (size_t i = first_late + 1; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].at - sent[i - 1].at, character) << "at the line rate, byte " << i;
    } else {
        ASSERT_FALSE(given_up_at.empty());
        EXPECT_GE(given_up_at[0], std::chrono::seconds(1)) << "the limit, then the reads";
        EXPECT_LT(given_up_at[0], std::chrono::seconds(1) + milliseconds(40));
        for (size_t i = 1; i < given_up_at.size(); ++i)
            EXPECT_LT(given_up_at[i], milliseconds(40)) << "not waited for again";
    }
    Async_Close();
}

INSTANTIATE_TEST_SUITE_P(Refusals, AsyncSendToLateHost,
                         ::testing::Values(LateCase{milliseconds(40), true},
                                           LateCase{milliseconds(100), true},
                                           LateCase{milliseconds(400), true},
                                           LateCase{pc::never, false}));

}  // namespace
