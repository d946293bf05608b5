// When a line lost and found again under its name is the same line: the rules as a table, and
// what identify_tty tells of a pseudo-terminal and of a link to one.

#include "platform/host/lines/tty_identity.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include "platform/host/lines/line_test_helpers.h"
#include "support/case_name.h"

namespace pc::host {
namespace {

// Every identity made here has the same device number, so two of them differ in their link at most
// and a case built from them turns on the link alone.
TtyIdentity pty(std::optional<LinkStamp> link = std::nullopt)
{
    return TtyIdentity{TtyKind::pseudo_terminal, true, makedev(136, 3), std::nullopt, link};
}

// The device number is fixed here too: only the driver and the serial number can tell two adapters
// apart, and an empty `usb_serial` stands for an adapter that reports none.
TtyIdentity serial(const std::string &driver, const std::string &usb_serial)
{
    return TtyIdentity{TtyKind::serial_device, true, makedev(188, 0),
                       SerialDeviceKind{driver, usb_serial}, std::nullopt};
}

// The two stamps differ in every value, so they never pass for one link left untouched.
const LinkStamp first_link{1001, {50, 7}};
const LinkStamp new_link{1002, {80, 1}};

// `what` serves twice: as the generated test's name and as the message when the comparison fails.
struct AgainCase {
    const char *what;
    TtyIdentity before;
    TtyIdentity now;
    bool same;
};

class SameLineAgain : public testing::TestWithParam<AgainCase> {};

TEST_P(SameLineAgain, OnlyWhenTheNameStandsForTheSameLine)
{
    EXPECT_EQ(same_line_again(GetParam().before, GetParam().now), GetParam().same)
        << GetParam().what;
}

// Equal identities are not enough: two directly named pseudo-terminals match in every field and
// still give false, because the number may have gone to another terminal. With a link in front, a
// new stamp gives true even where the target is now a serial device, but not where it is of kind
// `other`. For adapters, driver and serial number must both match, and two empty serial numbers
// count as a match.
INSTANTIATE_TEST_SUITE_P(
    Rules, SameLineAgain,
    testing::Values(
        AgainCase{"a pseudo-terminal named directly", pty(), pty(), false},
        AgainCase{"behind a link left as it was", pty(first_link), pty(first_link), false},
        AgainCase{"behind a link made anew", pty(first_link), pty(new_link), true},
        AgainCase{"a link made anew to a serial device", pty(first_link),
                  TtyIdentity{TtyKind::serial_device, true, makedev(188, 0),
                              SerialDeviceKind{"ftdi_sio", "A1"}, new_link},
                  true},
        AgainCase{"a link made anew to the multiplexer", pty(first_link),
                  TtyIdentity{TtyKind::other, true, makedev(5, 2), std::nullopt, new_link}, false},
        AgainCase{"the same adapter plugged in again", serial("ftdi_sio", "A1"),
                  serial("ftdi_sio", "A1"), true},
        AgainCase{"another adapter of the same make", serial("ftdi_sio", "A1"),
                  serial("ftdi_sio", "B2"), false},
        AgainCase{"another kind of adapter", serial("ftdi_sio", ""), serial("cdc_acm", ""), false},
        AgainCase{"an adapter without a serial number again", serial("pl2303", ""),
                  serial("pl2303", ""), true},
        AgainCase{"a pseudo-terminal where the adapter was", serial("ftdi_sio", "A1"), pty(),
                  false}),
    cases_named_by([](const AgainCase &c) { return c.what; }));

TEST(MayComeBack, IsEverythingButAPseudoTerminalNamedDirectly)
{
    EXPECT_FALSE(may_come_back(pty()));
    EXPECT_TRUE(may_come_back(pty(first_link)));
    EXPECT_TRUE(may_come_back(serial("ftdi_sio", "A1")));
}

TEST(IdentifyTty, TellsAPseudoTerminalAndTheLinkInFrontOfIt)
{
    test::PtyPair pair;
    const Result<TtyIdentity> direct = identify_tty(pair.slave_path());
    ASSERT_TRUE(direct.ok()) << direct.error();
    EXPECT_EQ(direct.value().kind, TtyKind::pseudo_terminal);
    EXPECT_FALSE(direct.value().link);

    const std::filesystem::path link =
        std::filesystem::temp_directory_path() / ("identity_link_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, since `create_symlink`
    // throws if the name exists.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pair.slave_path(), link);
    const Result<TtyIdentity> linked = identify_tty(link.string());
    ASSERT_TRUE(linked.ok());
    // The device number comes from the terminal the link leads to, while the stamp belongs to the
    // link itself.
    EXPECT_EQ(linked.value().rdev, direct.value().rdev);
    ASSERT_TRUE(linked.value().link);
    // The new link has the same name and target, so the stamp alone can show that it was made
    // anew.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pair.slave_path(), link);
    const Result<TtyIdentity> made_anew = identify_tty(link.string());
    ASSERT_TRUE(made_anew.ok());
    EXPECT_TRUE(same_line_again(linked.value(), made_anew.value()));
    std::filesystem::remove(link);

    EXPECT_EQ(identify_tty("/dev/no-such-line").error(), "No such file or directory");
}

}  // namespace
}  // namespace pc::host
