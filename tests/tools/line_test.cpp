/*
 * Checks how terminal settings are put into words, how baud numbers and termios speed codes map to
 * one another, and how a freshly opened pty line behaves.
 */
#include "tools/line.h"

#include <gtest/gtest.h>

namespace unitsim {
namespace {

termios settings_of(speed_t speed, tcflag_t control)
{
    termios settings{};
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    // On Linux cfsetospeed puts the rate into c_cflag, so control is or-ed in; a plain assignment
    // would wipe the rate just set.
    settings.c_cflag |= control;
    return settings;
}

TEST(DescribeSettings, GivesRateDataBitsParityAndStopBits)
{
    struct Case {
        speed_t speed;
        tcflag_t control;
        const char *expected;
    };
    // CMSPAR changes what PARENB means: without PARODD the parity bit is a space (S), with PARODD
    // a mark (M), where E and O would stand otherwise.
    const Case cases[] = {
        {B4800, CS8, "4800 8N1"},
        {B1200, CS8, "1200 8N1"},
        {B9600, CS7 | PARENB, "9600 7E1"},
        {B2400, CS8 | PARENB | PARODD | CSTOPB, "2400 8O2"},
        {B300, CS5 | PARENB | CMSPAR, "300 5S1"},
        {B115200, CS6 | PARENB | PARODD | CMSPAR, "115200 6M1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(describe_settings(settings_of(c.speed, c.control)), c.expected);
}

TEST(BaudTable, MapsRatesBothWaysAndRefusesUnknownOnes)
{
    for (const long baud : {110L, 1200L, 4800L, 9600L, 115200L}) {
        const auto speed = speed_for_baud(baud);
        // An assertion, since the next line dereferences the optional.
        ASSERT_TRUE(speed) << baud;
        EXPECT_EQ(baud_of_speed(*speed), baud);
    }
    EXPECT_FALSE(speed_for_baud(4801));
    EXPECT_FALSE(speed_for_baud(0));
}

TEST(PtyLine, HoldsItsPairOpenAndSeesTheSettingsOfTheOtherEnd)
{
    auto opened = Line::open_pty();
    ASSERT_TRUE(opened.ok()) << opened.error();
    Line &line = opened.value();
    const auto settings = line.settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->c_lflag & (ECHO | ICANON), 0u) << "the pair is raw";
    std::uint8_t buffer[4];
    EXPECT_EQ(line.read_some(buffer, sizeof buffer).outcome, ReadOutcome::nothing)
        << "with its other end held, an idle pty reads as empty, not as hung up";
}

}  // namespace
}  // namespace unitsim
