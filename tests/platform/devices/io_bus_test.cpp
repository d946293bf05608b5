// The I/O bus: claimed ports reach their device at the right offset, others float.

#include <gtest/gtest.h>

#include "platform/devices/io_bus.h"
#include "platform/sim/sim_machine.h"

namespace {

using pc::sim::RegisterStub;

TEST(IoBus, UnclaimedPortReadsFloatingBusAndWritesGoNowhere)
{
    pc::IoBus bus;
    RegisterStub device({1, 2, 3, 4, 5, 6, 7, 8});
    bus.attach(0x3F8, 8, device);
    // 0x3F7 and 0x400 lie directly below and above the claimed range 0x3F8 to 0x3FF, so a claim
    // that is one port too wide at either end fails here.
    EXPECT_EQ(bus.read(0x3F7), 0xFF);
    EXPECT_EQ(bus.read(0x400), 0xFF);
    bus.write(0x400, 0x12);
    for (uint16_t offset = 0; offset < 8; ++offset)
        EXPECT_TRUE(device.writes(offset).empty());
}

TEST(IoBus, ClaimedPortsReachTheirDeviceAtTheirOffset)
{
    pc::IoBus bus;
    RegisterStub first({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17});
    RegisterStub second({0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27});
    bus.attach(0x3F8, 8, first);
    bus.attach(0x2F8, 8, second);
    // The device sees the port minus its own base: 0x3FF - 0x3F8 is offset 7, which holds 0x17,
    // and 0x2FA - 0x2F8 is offset 2, which holds 0x22.
    EXPECT_EQ(bus.read(0x3F8), 0x10);
    EXPECT_EQ(bus.read(0x3FF), 0x17);
    EXPECT_EQ(bus.read(0x2FA), 0x22);
    bus.write(0x2FB, 0x83);
    EXPECT_EQ(second.writes(3), std::vector<uint8_t>{0x83});
    EXPECT_TRUE(first.writes(3).empty());
}

TEST(IoBus, LaterClaimWinsWhereClaimsOverlap)
{
    pc::IoBus bus;
    RegisterStub wide({1, 1, 1, 1, 1, 1, 1, 1});
    RegisterStub narrow({2, 2, 2, 2, 2, 2, 2, 2});
    bus.attach(0x100, 8, wide);
    bus.attach(0x104, 2, narrow);
    EXPECT_EQ(bus.read(0x103), 1);
    EXPECT_EQ(bus.read(0x104), 2);
    EXPECT_EQ(bus.read(0x105), 2);
    EXPECT_EQ(bus.read(0x106), 1);
}

TEST(IoBus, ClaimMadeAfterAPortWasReadTakesItOver)
{
    pc::IoBus bus;
    RegisterStub wide({1, 1, 1, 1, 1, 1, 1, 1});
    RegisterStub narrow({2, 2, 2, 2, 2, 2, 2, 2});
    // Reading the port before it has an owner matters: a bus that kept the floating answer for
    // 0x104 would fail the reads after each attach.
    EXPECT_EQ(bus.read(0x104), 0xFF);
    bus.attach(0x100, 8, wide);
    EXPECT_EQ(bus.read(0x104), 1);
    bus.attach(0x104, 2, narrow);
    EXPECT_EQ(bus.read(0x104), 2);
    bus.write(0x104, 0x55);
    // The offset counts from the winning claim, so 0x104 is register 0 of the narrow device,
    // although it would be register 4 of the wide one.
    EXPECT_EQ(narrow.writes(0), std::vector<uint8_t>{0x55});
    EXPECT_TRUE(wide.writes(4).empty());
}

}  // namespace
