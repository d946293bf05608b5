#include "platform/host/lines/port_config.h"

#include <gtest/gtest.h>

namespace pc::host {
namespace {

struct ParseCase {
    const char *value;
    PortConfig expected;
};

class ParsesAValue : public testing::TestWithParam<ParseCase> {};

TEST_P(ParsesAValue, IntoThePortItNames)
{
    const Result<PortConfig> parsed = parse_port_config(GetParam().value);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParsesAValue,
    testing::Values(
        ParseCase{"none", PortConfig{}}, ParseCase{"loop", loop_port()},
        ParseCase{"/dev/ttyS0", device_port("/dev/ttyS0")},
        ParseCase{"/dev/ttyUSB0", device_port("/dev/ttyUSB0")},
        ParseCase{"/dev/pts/7", device_port("/dev/pts/7")},
        ParseCase{"ports/left", device_port("ports/left")},
        ParseCase{"Loop", device_port("Loop")},  // keywords are lower case
        ParseCase{"tcp:localhost:4000", network_port(PortKind::tcp, "localhost", 4000)},
        ParseCase{"tcp:10.1.2.3:1", network_port(PortKind::tcp, "10.1.2.3", 1)},
        ParseCase{"tcp:[::1]:65535", network_port(PortKind::tcp, "::1", 65535)},
        ParseCase{"rfc2217:server.lan:2217", network_port(PortKind::rfc2217, "server.lan", 2217)},
        ParseCase{"rfc2217:[fe80::1]:7000", network_port(PortKind::rfc2217, "fe80::1", 7000)}));

struct BadCase {
    const char *value;
    const char *reason;
};

class RefusesAValue : public testing::TestWithParam<BadCase> {};

TEST_P(RefusesAValue, WithItsReason)
{
    const Result<PortConfig> parsed = parse_port_config(GetParam().value);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RefusesAValue,
    testing::Values(
        BadCase{"", "empty (a device path, tcp:HOST:PORT, rfc2217:HOST:PORT, loop or none)"},
        BadCase{"tcp:host", "no port (HOST:PORT)"}, BadCase{"tcp:host:", "no port (HOST:PORT)"},
        BadCase{"tcp:", "no port (HOST:PORT)"}, BadCase{"rfc2217:", "no port (HOST:PORT)"},
        BadCase{"tcp::1", "no host (HOST:PORT)"}, BadCase{"tcp:[]:23", "no host (HOST:PORT)"},
        BadCase{"tcp:host:0", "bad port 0 (1 to 65535)"},
        BadCase{"tcp:host:70000", "bad port 70000 (1 to 65535)"},
        BadCase{"tcp:host:65536", "bad port 65536 (1 to 65535)"},
        BadCase{"tcp:host:-1", "bad port -1 (1 to 65535)"},
        BadCase{"tcp:host:23x", "bad port 23x (1 to 65535)"},
        BadCase{"rfc2217:host:99999999999", "bad port 99999999999 (1 to 65535)"},
        BadCase{"tcp:::1:23", "an IPv6 address goes in brackets ([ADDRESS]:PORT)"},
        BadCase{"tcp:[::1:23", "no ] after the IPv6 address"},
        BadCase{"tcp:[::1]23", "no port (HOST:PORT)"}));

UartFinder finder_of(std::vector<std::string> found, int *calls = nullptr)
{
    return [found, calls] {
        if (calls)
            ++*calls;
        return found;
    };
}

TEST(ChoosePorts, TakesEveryValueAsGivenWithoutLookingForUarts)
{
    int finder_calls = 0;
    const auto choices = choose_ports({"loop", "none", "/dev/ttyUSB0", "tcp:x"},
                                      finder_of({"/dev/ttyS0"}, &finder_calls));
    EXPECT_EQ(finder_calls, 0);
    EXPECT_EQ(choices[0].label, "COM1=loop");
    EXPECT_EQ(choices[0].config.value(), loop_port());
    EXPECT_EQ(choices[1].config.value(), PortConfig{});
    EXPECT_EQ(choices[2].label, "COM3=/dev/ttyUSB0");
    EXPECT_EQ(choices[2].config.value(), device_port("/dev/ttyUSB0"));
    EXPECT_EQ(choices[3].name, "COM4");
    EXPECT_EQ(choices[3].label, "COM4=tcp:x");
    EXPECT_EQ(choices[3].config.error(), "no port (HOST:PORT)");
}

TEST(ChoosePorts, FillsUnsetPortsWithTheOnboardUartsInOrder)
{
    const auto choices = choose_ports({}, finder_of({"/dev/ttyS0", "/dev/ttyS2"}));
    EXPECT_EQ(choices[0].config.value(), device_port("/dev/ttyS0"));
    EXPECT_EQ(choices[0].label, "COM1 (unset, found /dev/ttyS0)");
    EXPECT_EQ(choices[1].config.value(), device_port("/dev/ttyS2"));
    EXPECT_EQ(choices[2].config.value(), PortConfig{});
    EXPECT_EQ(choices[3].config.value(), PortConfig{});
}

TEST(ChoosePorts, SkipsOnboardUartsThatAVariableNames)
{
    int finder_calls = 0;
    const auto choices = choose_ports({std::nullopt, "/dev/ttyS0", std::nullopt, "none"},
                                      finder_of({"/dev/ttyS0", "/dev/ttyS1"}, &finder_calls));
    EXPECT_EQ(finder_calls, 1);
    EXPECT_EQ(choices[0].config.value(), device_port("/dev/ttyS1"));
    EXPECT_EQ(choices[1].config.value(), device_port("/dev/ttyS0"));
    EXPECT_EQ(choices[2].config.value(), PortConfig{});
    EXPECT_EQ(choices[2].label, "COM3");
}

TEST(FindOnboardUarts, ListsTheRealOnesInOrderAtMostFour)
{
    const std::vector<int> real{1, 3, 4, 9, 12};
    const auto found = find_onboard_uarts(
        [&](int index) { return std::find(real.begin(), real.end(), index) != real.end(); });
    EXPECT_EQ(found,
              (std::vector<std::string>{"/dev/ttyS1", "/dev/ttyS3", "/dev/ttyS4", "/dev/ttyS9"}));
}

TEST(FindOnboardUarts, FindsNoneWhereNoneIsReal)
{
    EXPECT_TRUE(find_onboard_uarts([](int) { return false; }).empty());
}

}  // namespace
}  // namespace pc::host
