// The host lines' byte queue: bytes and their order kept through any mix of additions and
// takes, a buffer that stays as it is while the queue holds no more than it was made for, and
// one that stays within a few times the most it held while bytes stream through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "platform/host/lines/byte_queue.h"

namespace pc::host {
namespace {

std::vector<uint8_t> counting(size_t count, size_t from)
{
    std::vector<uint8_t> bytes(count);
    for (size_t index = 0; index < count; ++index)
        bytes[index] = static_cast<uint8_t>(from + index);
    return bytes;
}

std::vector<uint8_t> contents(const ByteQueue &queue)
{
    return std::vector<uint8_t>(queue.data(), queue.data() + queue.size());
}

TEST(ByteQueue, StartsEmptyAndGivesBackWhatWasAddedInOrder)
{
    ByteQueue queue(8);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0u);
    queue.push_back(7);
    queue.append(counting(3, 10));
    EXPECT_EQ(contents(queue), (std::vector<uint8_t>{7, 10, 11, 12}));
    EXPECT_EQ(queue.take_front(), 7);
    queue.drop_front(2);
    EXPECT_EQ(queue.front(), 12);
    queue.drop_front(5);  // more than it holds: all of it
    EXPECT_TRUE(queue.empty());
    queue.push_back(1);
    EXPECT_EQ(contents(queue), std::vector<uint8_t>{1});
}

// A burst larger than the room it was made with (a chunk) is all kept, in order.
TEST(ByteQueue, KeepsABurstLargerThanItsRoom)
{
    ByteQueue queue(256);
    queue.push_back(0);
    queue.drop_front(1);
    const std::vector<uint8_t> burst = counting(1000, 3);
    queue.append(std::span(burst).first(600));
    EXPECT_EQ(queue.take_front(), 3);
    queue.append(std::span(burst).subspan(600));
    EXPECT_EQ(contents(queue), std::vector<uint8_t>(burst.begin() + 1, burst.end()));
}

// Filled up to its room and taken again, over and over, partly and then wholly: each fill
// starts at the same place in the same buffer, so nothing is allocated after the first.
TEST(ByteQueue, FilledAndEmptiedWithinItsRoomKeepsItsBuffer)
{
    ByteQueue queue(256);
    queue.append(counting(256, 0));
    const uint8_t *buffer = queue.data();
    const size_t room = queue.capacity();
    queue.clear();
    for (size_t round = 0; round < 1000; ++round) {
        const size_t fill = 1 + round % 256;
        queue.append(counting(fill, round));
        ASSERT_EQ(queue.data(), buffer) << "round " << round;
        const size_t partly = round % fill;
        queue.drop_front(partly);
        ASSERT_EQ(queue.front(), static_cast<uint8_t>(round + partly)) << "round " << round;
        queue.drop_front(fill - partly);
        ASSERT_TRUE(queue.empty()) << "round " << round;
        ASSERT_EQ(queue.capacity(), room) << "round " << round;
    }
}

// Bytes stream through a queue that never empties, added and taken in uneven steps: every
// byte comes out once, in order, and the buffer stays within a few times the most the queue
// held with the largest addition, however many bytes passed.
struct StreamCase {
    size_t add_step;   // bytes added at a time, at most
    size_t take_step;  // bytes taken at a time, at most
};

class ByteQueueStream : public testing::TestWithParam<StreamCase> {};

TEST_P(ByteQueueStream, KeepsEveryByteInOrderInABoundedBuffer)
{
    const StreamCase stream = GetParam();
    ByteQueue queue;
    std::deque<uint8_t> model;
    size_t added = 0;
    size_t most_held = 0;
    std::vector<uint8_t> taken;
    for (size_t step = 0; added < 200000; ++step) {
        const size_t adding = 1 + (step * 7919) % stream.add_step;
        const std::vector<uint8_t> bytes = counting(adding, added);
        queue.append(bytes);
        model.insert(model.end(), bytes.begin(), bytes.end());
        added += adding;
        most_held = std::max(most_held, queue.size());
        const size_t taking = std::min(model.size() - 1, 1 + (step * 104729) % stream.take_step);
        for (size_t index = 0; index < taking; ++index) {
            ASSERT_EQ(queue.take_front(), model.front()) << "byte " << taken.size();
            taken.push_back(model.front());
            model.pop_front();
        }
        ASSERT_EQ(queue.size(), model.size());
        ASSERT_LE(queue.capacity(), 4 * (most_held + stream.add_step)) << "step " << step;
    }
    EXPECT_FALSE(queue.empty()) << "the stream never let it empty";
    EXPECT_EQ(contents(queue), std::vector<uint8_t>(model.begin(), model.end()));
    EXPECT_EQ(taken, counting(taken.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(Steps, ByteQueueStream,
                         testing::Values(StreamCase{1, 1}, StreamCase{3, 3}, StreamCase{256, 256},
                                         StreamCase{512, 300}, StreamCase{7, 64}));

}  // namespace
}  // namespace pc::host
