// The 8259: mask, priorities, in-service blocking and end of interrupt.

#include <gtest/gtest.h>

#include "platform/devices/pic8259.h"

namespace {

// Offsets from the controller's first port. Writes to `command` carry the EOIs and the choice of
// the register that reads there return; `mask` holds one bit per line, 1 for masked.
constexpr uint16_t command = 0;
constexpr uint16_t mask = 1;
constexpr uint8_t non_specific_eoi = 0x20;

// Gives each test a controller with one source on each line and nothing masked.
class PicTest : public ::testing::Test {
protected:
    PicTest()
    {
        for (int line = 0; line < pc::Pic8259::line_count; ++line)
            source[line] = pic.connect(line);
        pic.io_write(mask, 0x00);
    }
    pc::Pic8259 pic;
    // Handles from connect, indexed by line number; the size has to cover line_count.
    int source[8];
};

TEST(Pic8259, PowersOnAsTheBiosLeavesIt)
{
    // A controller of its own, since the fixture's constructor has already overwritten the mask.
    pc::Pic8259 pic;
    // 0xB8 is 1011 1000: bits 3, 4, 5 and 7 are masked.
    EXPECT_EQ(pic.io_read(mask), 0xB8);  // timer, keyboard, cascade, floppy open; COM lines masked
    EXPECT_EQ(pic.isr(), 0);
    EXPECT_EQ(pic.pending_line(), pc::Pic8259::no_line);
}

TEST_F(PicTest, MaskedLineRequestsButIsNotDelivered)
{
    pic.io_write(mask, 0x10);
    pic.set_level(source[4], true);
    EXPECT_EQ(pic.irr(), 0x10);
    EXPECT_EQ(pic.pending_line(), pc::Pic8259::no_line);
    // Opening the mask is enough; the source does not have to raise its level again.
    pic.io_write(mask, 0x00);
    EXPECT_EQ(pic.pending_line(), 4);
}

TEST_F(PicTest, LowestNumberedLineHasPriority)
{
    pic.set_level(source[4], true);
    pic.set_level(source[3], true);
    EXPECT_EQ(pic.pending_line(), 3);
}

TEST_F(PicTest, InServiceLineCannotInterruptAgainBeforeItsEndOfInterrupt)
{
    pic.set_level(source[4], true);
    pic.acknowledge(4);
    EXPECT_EQ(pic.pending_line(), pc::Pic8259::no_line);
    pic.set_level(source[5], true);
    EXPECT_EQ(pic.pending_line(), pc::Pic8259::no_line) << "a lower priority waits too";
    pic.set_level(source[3], true);
    EXPECT_EQ(pic.pending_line(), 3) << "a higher priority nests";
    pic.acknowledge(3);
    pic.io_write(command, non_specific_eoi);
    EXPECT_EQ(pic.isr(), 0x10) << "the EOI ends the highest-priority service, line 3";
    pic.set_level(source[3], false);
    EXPECT_EQ(pic.pending_line(), pc::Pic8259::no_line);
    pic.io_write(command, non_specific_eoi);
    EXPECT_EQ(pic.isr(), 0);
    EXPECT_EQ(pic.pending_line(), 4) << "the line still requests: it is delivered again";
}

TEST_F(PicTest, SharedLineRequestsWhileAnySourceDoes)
{
    const int other = pic.connect(4);
    pic.set_level(source[4], true);
    pic.set_level(other, true);
    // The line's request is the OR of its sources: one going low must not hide the other.
    pic.set_level(source[4], false);
    EXPECT_EQ(pic.irr(), 0x10);
    pic.set_level(other, false);
    EXPECT_EQ(pic.irr(), 0x00);
}

TEST_F(PicTest, CommandPortReadsRequestOrInServiceRegisterAsSelected)
{
    pic.set_level(source[4], true);
    pic.set_level(source[1], true);
    pic.acknowledge(1);
    EXPECT_EQ(pic.io_read(command), 0x12);
    pic.io_write(command, 0x0B);  // OCW3: read ISR
    EXPECT_EQ(pic.io_read(command), 0x02);
    pic.io_write(command, 0x0A);  // OCW3: read IRR
    EXPECT_EQ(pic.io_read(command), 0x12);
}

TEST_F(PicTest, SpecificEndOfInterruptClearsThatLine)
{
    pic.set_level(source[5], true);
    pic.acknowledge(5);
    pic.set_level(source[2], true);
    pic.acknowledge(2);           // nested above line 5
    pic.io_write(command, 0x65);  // specific EOI, line 5
    EXPECT_EQ(pic.isr(), 0x04);
}

}  // namespace
