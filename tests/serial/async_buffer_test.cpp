// The receive ring buffer, filled by the interrupt routine from a scripted line on COM1.

#include <climits>

#include "serial/async_fixture.h"

namespace async_test {
namespace {

// Runs the driver with a ring of 2048 slots on COM1. Tests put bytes on the line with deliver()
// and take them out through the driver with take().
class RingBufferTest : public AsyncTest {
protected:
    void SetUp() override
    {
        // The line is attached before the port is opened, so the driver finds its device there.
        line = &sim.attach_scripted_line(0);
        Async_Set_Buffer_Size(2048);
        open_quietly(0);  // 115200 baud: a character every 87 microseconds
    }

    // The bytes arrive now and enter RBR one character time apart; the program meanwhile
    // waits on the timer, a character at a time, and the waits take their interrupts.
    void deliver(const std::vector<uint8_t> &bytes)
    {
        // All bytes get the same arrival time, but the line feeds them in at its own rate. The ten
        // extra waits leave time for the last ones to be received.
        line->arrive(sim.machine().now(), bytes);
        for (size_t i = 0; i < bytes.size() + 10; i++)
            wait_for(character_time(115200));
    }

    static std::vector<uint8_t> take(size_t most = SIZE_MAX) { return take_received(most); }

    ScriptedLine *line = nullptr;
};

// One slot stays free, because with all slots filled head would equal tail, which is how an empty
// ring looks. A ring of 2048 therefore holds 2047.
TEST_F(RingBufferTest, HoldsAtMost2047BytesAndDropsTheOneThatFindsItFull)
{
    std::vector<uint8_t> first = numbered_bytes(2047);
    deliver(first);
    EXPECT_EQ(used(), 2047);
    EXPECT_EQ(Async_Buffer_Overflow, 0);
    EXPECT_EQ(Async_Buffer_Char(0), 2047);

    deliver({0xEE});
    EXPECT_EQ(Async_Buffer_Overflow, 1);
    EXPECT_EQ(used(), 2047);
    // The head has not moved past the last slot, so the dropped byte took no place in the ring.
    EXPECT_EQ(head(), 2047);
    EXPECT_EQ(Async_Buffer_Char(0), -1) << "overflow reads as -1 although bytes are waiting";
    EXPECT_EQ(Async_Buffer_Char(1), 2047) << "the high-water mark is still there";

    EXPECT_EQ(take(1), std::vector<uint8_t>{first[0]});
    // The byte goes into slot 2047 and the head wraps to 0, while the tail stands at 1: again 2047
    // bytes in use.
    deliver({0x55});  // one slot free again: accepted, into the dropped byte's slot
    EXPECT_EQ(used(), 2047);

    std::vector<uint8_t> expected(first.begin() + 1, first.end());
    expected.push_back(0x55);
    EXPECT_EQ(take(), expected) << "the dropped byte disturbed none of the others";
    EXPECT_EQ(used(), 0);
    EXPECT_EQ(Async_Buffer_Char(0), -1) << "the overflow flag outlives the bytes";
    EXPECT_EQ(Async_Buffer_Char(1), 2047);

    // Taking all bytes left both the flag and the mark standing; clearing resets them.
    Asinc_Clear_Buffer();
    EXPECT_EQ(Async_Buffer_Char(0), 0);
    EXPECT_EQ(Async_Buffer_Char(1), 0);
}

TEST_F(RingBufferTest, HighWaterMarkNeverDecreasesUntilAReset)
{
    struct Step {
        size_t arrive, take;
        int16_t used, mark;
    };
    // Each step delivers first and takes afterwards; the last two numbers are the bytes then held
    // and the mark. The mark stays at 10 through the refill to 5 and rises only when 5 + 8 = 13
    // passes it.
    const Step steps[] = {
        {10, 0, 10, 10}, {0, 4, 6, 10}, {2, 0, 8, 10}, {0, 8, 0, 10}, {5, 0, 5, 10}, {8, 0, 13, 13},
    };
    for (const Step &step : steps) {
        deliver(numbered_bytes(step.arrive));
        take(step.take);
        EXPECT_EQ(Async_Buffer_Char(0), step.used);
        EXPECT_EQ(Async_Buffer_Char(1), step.mark);
    }
    Asinc_Clear_Buffer();
    EXPECT_EQ(Async_Buffer_Char(1), 0);
    EXPECT_EQ(Async_Buffer_Max, 2048) << "a reset leaves the wrap size alone";
}

TEST_F(RingBufferTest, BytesComeOutInArrivalOrderAcrossTheWrap)
{
    deliver(numbered_bytes(2040));
    // Empties the ring without moving the indices back to 0, so the next bytes start at slot 2040.
    take();
    std::vector<uint8_t> across = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                   11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    deliver(across);
    EXPECT_EQ(head(), 12) << "2040 + 20 wraps past 2047 to 0";
    EXPECT_EQ(take(), across);
    EXPECT_EQ(tail(), 12);
}

TEST_F(RingBufferTest, ASmallRingWrapsManyTimesInOrder)
{
    // Five slots hold four bytes, so three per round always fit. Seven rounds move the head 21
    // places, past the end four times.
    Async_Set_Buffer_Size(5);
    for (int round = 0; round < 7; round++) {
        std::vector<uint8_t> bytes = {uint8_t(round), uint8_t(round + 100), uint8_t(round + 200)};
        deliver(bytes);
        EXPECT_EQ(take(), bytes) << "round " << round;
        EXPECT_LT(head(), 5);
        EXPECT_EQ(head(), tail());
    }
}

TEST_F(RingBufferTest, AnEmptyReceiveLeavesTheDestinationUntouched)
{
    uint8_t byte = 0xA5;
    EXPECT_EQ(Async_Receive(&byte), 0);
    // The marker value shows that a failed receive stores nothing, not even a zero.
    EXPECT_EQ(byte, 0xA5);

    deliver({0x01});
    EXPECT_EQ(Async_Receive(&byte), 1);
    EXPECT_EQ(byte, 0x01);
    EXPECT_EQ(Async_Receive(&byte), 0);
    EXPECT_EQ(byte, 0x01);
    EXPECT_EQ(used(), 0);
}

TEST_F(RingBufferTest, ASizeBelowTwoStillLeavesRoomForOneByte)
{
    // The size becomes 2, and with one slot kept free the second byte is dropped.
    Async_Set_Buffer_Size(0);
    deliver({0x31, 0x32});
    EXPECT_EQ(used(), 1);
    EXPECT_EQ(Async_Buffer_Overflow, 1);
    EXPECT_EQ(take(), std::vector<uint8_t>{0x31});
}

TEST_F(RingBufferTest, ASizeAboveTheStorageStaysInsideIt)
{
    // The size is cut to 4096, which leaves 4095 usable. Five of the 4100 bytes are dropped, yet
    // the overflow variable reads 1: it is a flag, not a count.
    Async_Set_Buffer_Size(30000);
    std::vector<uint8_t> bytes = numbered_bytes(4100);
    deliver(bytes);
    EXPECT_EQ(used(), 4095);
    EXPECT_EQ(Async_Buffer_Overflow, 1);
    EXPECT_EQ(head(), 4095);
    EXPECT_EQ(take(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4095));
}

TEST_F(RingBufferTest, BytesHeldAtCloseCanStillBeTakenUntilTheNextOpen)
{
    std::vector<uint8_t> bytes = numbered_bytes(2100);  // overflows, too
    deliver(bytes);
    Async_Close();
    // Closing keeps the ring and its indices, so the oldest bytes still come out first.
    EXPECT_EQ(take(2), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 2));

    // 2045 bytes are still held here; opening discards them with the flag and the mark.
    ASSERT_EQ(Async_Open(0, 115200, 8, 1, 0, 0), 1);
    uint8_t byte = 0;
    EXPECT_EQ(Async_Receive(&byte), 0);
    EXPECT_EQ(Async_Buffer_Char(0), 0) << "the open reset the overflow flag";
    EXPECT_EQ(Async_Buffer_Char(1), 0);
    EXPECT_EQ(head(), 0);
    EXPECT_EQ(tail(), 0);
}

TEST_F(RingBufferTest, ClearingEnablesInterruptsWhateverTheyWereBefore)
{
    deliver({1, 2, 3});
    // Starts with interrupts off to show that clearing turns them on and does not restore the
    // earlier state.
    disable();
    Asinc_Clear_Buffer();
    EXPECT_TRUE(sim.machine().interrupt_flag());
    EXPECT_EQ(used(), 0);
    uint8_t byte = 0;
    EXPECT_EQ(Async_Receive(&byte), 0);
}

// No machine: the size is plain driver state.
TEST(BufferSize, IsClampedIntoTheStorageAndTouchesNothingElse)
{
    struct Case {
        int16_t requested, effective;
    };
    // The range runs from 2, the smallest ring that can hold a byte, to 4096. The cases cover both
    // limits, their neighbours and the ends of the 16-bit type.
    const Case cases[] = {
        {2048, 2048},  {2, 2},       {1, 2},       {0, 2},           {-7, 2},
        {SHRT_MIN, 2}, {4096, 4096}, {4097, 4096}, {SHRT_MAX, 4096}, {100, 100},
    };
    for (const Case &c : cases) {
        reset_async_globals();
        // Indices that agree with each other, 3 - 1 = 2 bytes held, and differ from 0, so a reset
        // by the size call would show.
        Async_Buffer_Head = 3;
        Async_Buffer_Tail = 1;
        Async_Buffer_Used = 2;
        Async_Set_Buffer_Size(c.requested);
        EXPECT_EQ(Async_Buffer_Max, c.effective) << "requested " << c.requested;
        EXPECT_EQ(head(), 3);
        EXPECT_EQ(tail(), 1);
        EXPECT_EQ(used(), 2);
    }
}

}  // namespace
}  // namespace async_test
