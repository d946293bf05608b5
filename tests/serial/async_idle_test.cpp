// The machine's idle rule against the driver's receive ring: a loop that takes its bytes one
// per keyboard poll and calls nothing else (a capture with nothing to show) empties a full
// ring before the machine sleeps, at every size the driver lets a program ask for.

#include <climits>
#include <vector>

#include <gtest/gtest.h>

#include "async_fixture.h"
#include "platform/dos.h"
#include "platform/machine/machine.h"

namespace async_test {
namespace {

using std::chrono::seconds;

// The machine's rule is sized for the largest ring the driver keeps.
TEST(AsyncIdleRule, TheDriversLargestRingIsOneTheMachineOutlasts)
{
    pc::sim::SimMachine sim;
    reset_async_globals();
    Async_Set_Buffer_Size(SHRT_MAX);
    EXPECT_LE(Async_Buffer_Max, pc::largest_receive_ring);
}

struct DrainCase {
    int16_t ring_size;   // asked of Async_Set_Buffer_Size
    int polls_per_byte;  // keyboard polls the loop makes for each byte it takes
    int overrun = 8;     // bytes that come beyond a full ring (none: the ring just fills)
};

class AsyncIdleDrain : public AsyncTest, public ::testing::WithParamInterface<DrainCase> {};

// The ring is filled (past full, or just full: the rule has no byte to spare then) while the
// program waits, after the machine has idled once (the rule counts from there); then the loop
// drains it with no byte coming in. Every byte must be taken before the key that comes much
// later: a machine that slept with bytes in the ring would take the rest only after that key.
TEST_P(AsyncIdleDrain, FullRingIsEmptiedBeforeTheMachineSleeps)
{
    const DrainCase c = GetParam();
    ScriptedLine &line = sim.attach_scripted_line(0);
    Async_Set_Buffer_Size(c.ring_size);
    open_quietly(0);
    sim.keyboard().press(milliseconds(10), 'a');
    while (!kbhit()) {
    }
    getch();
    const int held = Async_Buffer_Max - 1;  // one slot tells a full ring from an empty one
    line.arrive(sim.clock().now(), numbered_bytes(static_cast<size_t>(held + c.overrun)));
    wait_for(character_time(115200) * (held + 16));
    ASSERT_EQ(used(), held) << "the ring is full";

    const Nanos key_at = sim.clock().now() + seconds(30);
    sim.keyboard().press(key_at, 'k');
    const int idle_waits_before = sim.clock().idle_waits();
    std::vector<uint8_t> taken;
    Nanos last_taken{0};
    for (long polls = 1; !kbhit() && polls < 1'000'000; ++polls) {
        uint8_t byte = 0;
        if (polls % c.polls_per_byte == 0 && Async_Receive(&byte)) {
            taken.push_back(byte);
            last_taken = sim.clock().now();
        }
    }
    EXPECT_EQ(taken.size(), static_cast<size_t>(held));
    EXPECT_LT(last_taken, key_at) << "bytes were left in the ring while the machine slept";
    EXPECT_EQ(sim.clock().now(), key_at);
    EXPECT_EQ(sim.clock().idle_waits(), idle_waits_before + 1) << "it did sleep, once, empty";
}

std::vector<DrainCase> drain_cases()
{
    std::vector<DrainCase> cases;
    for (int16_t size :
         {2, 3, 16, 17, 64, 65, 255, 256, 1024, 2047, 2048, 2049, 3000, 4095, 4096, SHRT_MAX}) {
        cases.push_back({size, 1});
        cases.push_back({size, 4});
        cases.push_back({size, 4, 0});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(RingSizes, AsyncIdleDrain, ::testing::ValuesIn(drain_cases()),
                         [](const ::testing::TestParamInfo<DrainCase> &info) {
                             return "ring" + std::to_string(info.param.ring_size) + "_every" +
                                    std::to_string(info.param.polls_per_byte) +
                                    (info.param.overrun == 0 ? "_just_full" : "");
                         });

}  // namespace
}  // namespace async_test
