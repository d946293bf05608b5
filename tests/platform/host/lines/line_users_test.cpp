// Who uses a terminal: the processes whose controlling terminal it is and those that hold it
// open, read from made-up /proc trees and, once, from the host's own /proc.

#include "platform/host/lines/line_users.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/host/lines/fake_tree.h"
#include "platform/host/lines/line_test_helpers.h"
#include "support/case_name.h"

namespace pc::host {
namespace {

// The fixture is built anew for each test, so the processes, links and lock lists that one test
// writes never show up in another.
class LineUsers : public testing::Test {
protected:
    test::FakeTree tree;
};

// The terminal field of a stat file as one number: the major in bits 8 to 15, the low byte of the
// minor below it. Terminal 3 gives 34816 + 3 = 34819; for terminal 300 the low byte 44 stays and
// the 256 moves up to 1048576, 1083436 in all.
constexpr unsigned long pts3 = (136 << 8) | 3;
// A minor above 255 goes in bits 20 to 31.
constexpr unsigned long pts300 = (136 << 8) | (300 & 0xff) | ((300 & ~0xffUL) << 12);

struct OwnerCase {
    const char *what;
    dev_t device;
    std::optional<ProcessName> expected;
};

class TerminalOwnerOf : public LineUsers, public testing::WithParamInterface<OwnerCase> {};

// For terminal 3 both 700 and 500 belong to session 500, and 500 is the one whose pid equals the
// session. Session 800 has no process 800 in the tree, so terminal 300 falls to 900 rather than
// 950.
TEST_P(TerminalOwnerOf, IsTheSessionLeaderOrElseTheFirstProcess)
{
    tree.process(700, "vim", 500, pts3);
    tree.process(500, "bash", 500, pts3);  // the session leader
    tree.process(300, "cron", 300, 0);
    // The stat line puts the name in brackets, and this name holds spaces and brackets itself, so
    // splitting at blanks or stopping at the first closing bracket would misread the session and
    // terminal fields.
    tree.process(900, "my (odd) name", 800, pts300);
    tree.process(950, "child", 800, pts300);
    tree.write("proc/self/stat", "1 (init) S 0 1 1 34816 0\n");  // not a number: not a process
    tree.write("proc/1000/status", "no stat here\n");
    EXPECT_EQ(terminal_owner(tree.root(), GetParam().device), GetParam().expected)
        << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Owners, TerminalOwnerOf,
    testing::Values(OwnerCase{"a shell and its editor", makedev(136, 3), ProcessName{500, "bash"}},
                    OwnerCase{"no session leader among its users", makedev(136, 300),
                              ProcessName{900, "my (odd) name"}},
                    OwnerCase{"nobody's terminal", makedev(136, 4), std::nullopt},
                    OwnerCase{"a serial device", makedev(4, 64), std::nullopt}),
    cases_named_by([](const OwnerCase &c) { return c.what; }));

// The number is st_rdev, the device the node stands for, not st_dev, the file system it lies on;
// stat follows links, so a link yields its target's device.
dev_t device_of(const std::string &path)
{
    struct stat node {};
    EXPECT_EQ(::stat(path.c_str(), &node), 0) << path;
    return node.st_rdev;
}

// By the device, not by the name: a holder that opened it through a link of its own (or a
// node of its own) is found, and one whose name only looks alike is not.
TEST_F(LineUsers, HoldersAreTheOtherProcessesWithTheDeviceOpenUnderAnyName)
{
    // Both pairs must live to the end of the test, as a slave's node goes away with its master.
    test::PtyPair line;
    test::PtyPair other;
    tree.link("dev/my-line", line.slave_path());
    tree.process(20, "picocom", 20, 0);
    tree.process(10, "logger", 10, 0);
    tree.process(30, "tolvex", 30, 0);
    tree.process(40, "lookalike", 40, 0);
    tree.link("proc/20/fd/3", line.slave_path());
    tree.link("proc/10/fd/0", "/dev/null");
    tree.link("proc/10/fd/7", tree.path("dev/my-line"));
    tree.link("proc/30/fd/4", line.slave_path());  // this process
    tree.link("proc/40/fd/5", other.slave_path());
    // 10 is found through two links and 20 directly, in pid order though 20 was made first; 30 is
    // the pid to leave out, and 40 has the other device.
    EXPECT_EQ(device_holders(tree.root(), device_of(line.slave_path()), 30),
              (std::vector<ProcessName>{{10, "logger"}, {20, "picocom"}}));
    EXPECT_EQ(device_holders(tree.root(), device_of(other.slave_path()), 40),
              std::vector<ProcessName>{});
}

TEST_F(LineUsers, LockHoldersAreReadFromTheKernelsListOfLocksByNode)
{
    tree.process(1205, "picocom", 1205, 0);
    tree.process(1300, "flock", 1300, 0);
    tree.process(30, "tolvex", 30, 0);
    // Device numbers in this list are hexadecimal and the node number is decimal. A line with an
    // arrow is a process waiting for the lock, so 1300 does not count as a holder on 00:05.
    tree.write("proc/locks", "1: POSIX  ADVISORY  WRITE 1300 00:19:88 0 EOF\n"
                             "2: FLOCK  ADVISORY  WRITE 1205 00:05:87 0 EOF\n"
                             "2: -> FLOCK  ADVISORY  WRITE 1300 00:05:87 0 EOF\n"
                             "3: OFDLCK ADVISORY  READ  1300 fd:01:87 0 EOF\n"
                             "4: FLOCK  ADVISORY  WRITE 30 00:05:87 0 EOF\n"
                             "5: FLOCK  ADVISORY  WRITE 1300 00:1a:87 0 EOF\n"
                             "garbage\n");
    EXPECT_EQ(lock_holders(tree.root(), makedev(0, 5), 87, 30),
              (std::vector<ProcessName>{{1205, "picocom"}}));
    EXPECT_EQ(lock_holders(tree.root(), makedev(0xfd, 1), 87, 30),
              (std::vector<ProcessName>{{1300, "flock"}}));
    EXPECT_EQ(lock_holders(tree.root(), makedev(0, 0x1a), 87, 30),
              (std::vector<ProcessName>{{1300, "flock"}}));
    // Node 88 is locked only on device 00:19, so device and node must both match.
    EXPECT_TRUE(lock_holders(tree.root(), makedev(0, 5), 88, 30).empty());
}

TEST_F(LineUsers, TheOwnTerminalIsThatOfTheProcessStatFile)
{
    tree.process(30, "tolvex", 30, pts300);
    tree.process(31, "daemon", 31, 0);
    EXPECT_EQ(own_terminal(tree.root(), 30), makedev(136, 300));
    // A terminal field of 0 means no controlling terminal; it gives the same empty answer as a pid
    // that has no stat file.
    EXPECT_EQ(own_terminal(tree.root(), 31), std::nullopt);
    EXPECT_EQ(own_terminal(tree.root(), 32), std::nullopt);
}

TEST(DescribeProcess, ShowsTheNameAProcessGaveItselfSafely)
{
    EXPECT_EQ(describe_process({12, "\x1b]0;owned\x07"}), "process 12 (\\x1b]0;owned\\x07)");
}

// No waiting is needed around the inner block: the owner's constructor returns once the child has
// reported that it holds the terminal, and its destructor kills and reaps the child before the
// last check.
TEST(LineUsersOnTheHost, NamesTheProcessWhoseTerminalAPseudoTerminalIs)
{
    test::PtyPair pty;
    struct stat device {};
    ASSERT_EQ(::stat(pty.slave_path().c_str(), &device), 0);
    EXPECT_EQ(terminal_owner("/", device.st_rdev), std::nullopt);
    {
        test::TerminalOwner owner(pty.slave_path(), "line-owner");
        EXPECT_EQ(terminal_owner("/", device.st_rdev), (ProcessName{owner.pid(), "line-owner"}));
        EXPECT_EQ(device_holders("/", device.st_rdev, ::getpid()),
                  (std::vector<ProcessName>{{owner.pid(), "line-owner"}}));
    }
    EXPECT_EQ(terminal_owner("/", device.st_rdev), std::nullopt);
}

}  // namespace
}  // namespace pc::host
