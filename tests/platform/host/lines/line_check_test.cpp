// What a device name may stand for behind a port, told from made-up kernel tables: the drivers'
// list, the consoles, the pseudo-terminal mounts, and /proc for terminals and holders. The
// nodes are made-up stat results, so that no device of this machine is touched.

#include "platform/host/lines/line_check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/host/lines/fake_tree.h"
#include "platform/host/lines/line_test_helpers.h"
#include "support/case_name.h"

namespace pc::host {
namespace {

// As the kernel lists its terminal drivers, with a name that holds a blank.
constexpr const char *drivers = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
                                "/dev/console         /dev/console    5       1 system:console\n"
                                "/dev/ptmx            /dev/ptmx       5       2 system\n"
                                "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
                                "usbserial            /dev/ttyUSB   188 0-511 serial\n"
                                "acm                  /dev/ttyACM   166 0-255 serial\n"
                                "serial_8250          /dev/ttyS       4 64-95 serial\n"
                                "my odd driver        /dev/ttyX     240 7 serial\n"
                                "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
                                "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
                                "unknown              /dev/tty        4 1-63 console\n";

// Value-initialised, so every field but the mode and device number is zero. That is enough for
// checks that go by type and number; a lock lookup, which needs st_dev and st_ino, takes a node
// from a real stat instead.
struct stat node_of(mode_t type, dev_t rdev = 0)
{
    struct stat node {};
    node.st_mode = type | 0600;
    node.st_rdev = rdev;
    return node;
}

// EXPECT rather than ASSERT, because ASSERT returns without a value and so fits only void
// functions. When stat fails, the test is marked failed and goes on with a zeroed node.
struct stat node_of_path(const std::string &path)
{
    struct stat node {};
    EXPECT_EQ(::stat(path.c_str(), &node), 0) << path;
    return node;
}

// Each test gets a fixture object of its own and so a fresh tree; files it adds or links it makes
// cannot reach another test.
class LineCheck : public testing::Test {
protected:
    LineCheck()
    {
        tree.write("proc/tty/drivers", drivers);
        tree.write("proc/consoles", "ttyS0                -W- (EC p a)    4:64\n");
        // This table gives names without numbers, so each name needs its dev file below: ttyUSB3
        // leads to 188:3, which makes that one adapter a console while 188:0 stays a line.
        tree.write("sys/class/tty/console/active", "tty0 ttyUSB3\n");
        tree.write("sys/class/tty/ttyUSB3/dev", "188:3\n");
        tree.write("sys/class/tty/tty0/dev", "4:0\n");
        // The target does not exist in the tree, and need not: the link's last component, "null",
        // is the name expected in the refusal of 1:3.
        tree.link("sys/dev/char/1:3", "../../devices/virtual/mem/null");
    }
    test::FakeTree tree;
};

// One made-up node and the kind it must be told as; rdev is 0 for the types that have no device
// number.
struct KindCase {
    const char *what;
    mode_t type;
    dev_t rdev;
    NodeKind expected;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one LineCheck already has.
class NodeKinds : public LineCheck, public testing::WithParamInterface<KindCase> {};

TEST_P(NodeKinds, OnlyATerminalLineThatIsNoConsoleIsALine)
{
    EXPECT_EQ(node_kind(node_of(GetParam().type, GetParam().rdev), tree.root()),
              GetParam().expected)
        << GetParam().what;
}

// Several cases come in pairs on either side of a limit. Minor 7 of major 240 is listed and 8 is
// not; 4:64 and 4:65 both fall in serial_8250's 64-95, but only 4:64 is in /proc/consoles. The
// slave's minor 300 would be lost by code that keeps just eight bits of it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NodeKinds,
    testing::Values(
        KindCase{"a USB adapter", S_IFCHR, makedev(188, 0), NodeKind::terminal_line},
        KindCase{"an on-board UART", S_IFCHR, makedev(4, 65), NodeKind::terminal_line},
        KindCase{"a driver whose name has blanks", S_IFCHR, makedev(240, 7),
                 NodeKind::terminal_line},
        KindCase{"past that driver's minors", S_IFCHR, makedev(240, 8),
                 NodeKind::other_character_device},
        KindCase{"a pseudo-terminal's slave", S_IFCHR, makedev(136, 300), NodeKind::terminal_line},
        KindCase{"a pseudo-terminal's master", S_IFCHR, makedev(128, 3),
                 NodeKind::other_character_device},
        KindCase{"/dev/null", S_IFCHR, makedev(1, 3), NodeKind::other_character_device},
        KindCase{"/dev/ptmx", S_IFCHR, makedev(5, 2), NodeKind::multiplexer},
        KindCase{"/dev/tty", S_IFCHR, makedev(5, 0), NodeKind::own_terminal_alias},
        KindCase{"/dev/console", S_IFCHR, makedev(5, 1), NodeKind::kernel_console},
        KindCase{"/dev/tty0", S_IFCHR, makedev(4, 0), NodeKind::kernel_console},
        KindCase{"a virtual terminal", S_IFCHR, makedev(4, 7), NodeKind::kernel_console},
        KindCase{"a UART in /proc/consoles", S_IFCHR, makedev(4, 64), NodeKind::kernel_console},
        KindCase{"an adapter that is the active console", S_IFCHR, makedev(188, 3),
                 NodeKind::kernel_console},
        KindCase{"a regular file", S_IFREG, 0, NodeKind::regular_file},
        KindCase{"a directory", S_IFDIR, 0, NodeKind::directory},
        KindCase{"a FIFO", S_IFIFO, 0, NodeKind::fifo},
        KindCase{"a socket", S_IFSOCK, 0, NodeKind::socket},
        KindCase{"a block device", S_IFBLK, makedev(7, 0), NodeKind::block_device}),
    cases_named_by([](const KindCase &c) { return c.what; }));

TEST_F(LineCheck, NamesTheKindOfWhatIsNoLine)
{
    EXPECT_EQ(why_not_a_line(node_of(S_IFCHR, makedev(1, 3)), tree.root()),
              "not a serial line: a character device of another kind (null)");
    // No link exists for 1:9, so the message falls back to the numbers.
    EXPECT_EQ(why_not_a_line(node_of(S_IFCHR, makedev(1, 9)), tree.root()),
              "not a serial line: a character device of another kind (1:9)");
    EXPECT_EQ(why_not_a_line(node_of(S_IFBLK, makedev(7, 0)), tree.root()),
              "not a serial line: a block device");
    EXPECT_EQ(why_not_a_line(node_of(S_IFCHR, makedev(188, 3)), tree.root()), "a kernel console");
    EXPECT_EQ(why_not_a_line(node_of(S_IFCHR, makedev(188, 0)), tree.root()), std::nullopt);
}

// The ptmx node of every devpts mount, under any mount point, counts as the multiplexer; here
// the mount's node is a link to a pseudo-terminal of the test, whose number then counts so.
TEST_F(LineCheck, TheMultiplexersAreThoseOfEveryDevptsMount)
{
    // A real pseudo-terminal supplies a node with a device number; making a device node in the
    // tree would take privileges.
    test::PtyPair stand_in;
    tree.link("mnt/my pts/ptmx", stand_in.slave_path());
    // mountinfo writes a blank in a mount point as \040, so the path matches the folder "my pts"
    // only once that is decoded. The ext4 line is a mount that must add nothing to the set.
    tree.write("proc/self/mountinfo",
               "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
               "36 22 0:30 / /mnt/my\\040pts rw,relatime shared:3 - devpts devpts rw,mode=600\n");
    struct stat slave {};
    ASSERT_EQ(::stat(stand_in.slave_path().c_str(), &slave), 0);
    // 5:2 is expected although the tree has no dev/ptmx.
    EXPECT_EQ(multiplexer_devices(tree.root()), (std::set<dev_t>{makedev(5, 2), slave.st_rdev}));
    // The drivers' list alone would make this slave a terminal line; being a multiplexer has to
    // win over that.
    EXPECT_EQ(node_kind(slave, tree.root()), NodeKind::multiplexer);
}

// A container binds some terminal over /dev/console: whatever it is, it is the console.
TEST_F(LineCheck, WhatDevConsoleIsCountsAsAConsole)
{
    test::PtyPair stand_in;
    const struct stat slave = node_of_path(stand_in.slave_path());
    // Checked before the link exists, to show that the link alone changes the answer. The second
    // call must therefore read the tree anew, not reuse what the first one found.
    EXPECT_EQ(node_kind(slave, tree.root()), NodeKind::terminal_line);
    tree.link("dev/console", stand_in.slave_path());
    EXPECT_EQ(node_kind(slave, tree.root()), NodeKind::kernel_console);
}

// A system that lists no drivers: /sys says what a device is, and a pseudo-terminal's slave is
// known by its numbers.
TEST(LineCheckWithoutDriverList, AsksSysOfTheDevice)
{
    // A bare tree instead of the LineCheck fixture, whose constructor would write the drivers'
    // list.
    test::FakeTree tree;
    tree.link("sys/dev/char/1:3/subsystem", "../../../../class/mem");
    tree.link("sys/dev/char/188:0/subsystem", "../../../../class/tty");
    EXPECT_EQ(node_kind(node_of(S_IFCHR, makedev(1, 3)), tree.root()),
              NodeKind::other_character_device);
    EXPECT_EQ(node_kind(node_of(S_IFCHR, makedev(188, 0)), tree.root()), NodeKind::terminal_line);
    EXPECT_EQ(node_kind(node_of(S_IFCHR, makedev(136, 4)), tree.root()), NodeKind::terminal_line);
    EXPECT_EQ(node_kind(node_of(S_IFCHR, makedev(5, 1)), tree.root()), NodeKind::kernel_console);
}

// Adds nothing to the fixture; it gives the tests of holders a suite name of their own.
class TakenCheck : public LineCheck {};

TEST_F(TakenCheck, RefusesSomeProcesssTerminalAndNamesIt)
{
    // The terminal number holds the major above the low eight bits: (136 << 8) | 3 is 34819, read
    // back as 136:3. Process 500 is its session's leader, its pid and session being equal, and is
    // the one named, not process 30, which asks.
    tree.process(500, "bash", 500, (136 << 8) | 3);
    tree.process(30, "tolvex", 500, (136 << 8) | 3);  // in the shell's session
    tree.process(31, "daemon", 31, 0);
    EXPECT_EQ(why_not_taken(node_of(S_IFCHR, makedev(136, 3)), tree.root(), 30),
              "in use as the terminal of process 500 (bash)");
    // 5:0 stands for the asker's own terminal: process 30's is 136:3, so the answer is the same as
    // above. Process 31 has terminal number 0, hence the other message.
    EXPECT_EQ(why_not_taken(node_of(S_IFCHR, makedev(5, 0)), tree.root(), 30),
              "in use as the terminal of process 500 (bash)");
    EXPECT_EQ(why_not_taken(node_of(S_IFCHR, makedev(5, 0)), tree.root(), 31),
              "the name of the program's own terminal, and it has none");
    EXPECT_EQ(why_not_taken(node_of(S_IFCHR, makedev(136, 4)), tree.root(), 30), std::nullopt);
    EXPECT_EQ(why_not_taken(node_of(S_IFIFO), tree.root(), 30), "not a serial line: a FIFO");
}

// The lock's holder is named before a process that merely has the line open, and alone when
// it is the one that has it open.
TEST_F(TakenCheck, NamesTheLocksHolderFirst)
{
    test::PtyPair line;
    struct stat node {};
    ASSERT_EQ(::stat(line.slave_path().c_str(), &node), 0);
    // Terminal number 0 for both, so that they count through their open descriptors and not as
    // processes whose terminal this is.
    tree.process(1204, "socat", 1204, 0);
    tree.process(1205, "picocom", 1205, 0);
    tree.link("proc/1204/fd/5", line.slave_path());
    tree.link("proc/1205/fd/3", line.slave_path());
    EXPECT_EQ(who_holds(node, tree.root(), 30), "process 1204 (socat) has it open");
    char lock[128];
    // A lock is matched by the file's identity: the major and minor of st_dev in hexadecimal, then
    // the inode in decimal. A file system numbered 0:30 is written 00:1e. The node's own st_rdev
    // has no part in it.
    std::snprintf(lock, sizeof lock, "1: FLOCK  ADVISORY  WRITE 1205 %02x:%02x:%lu 0 EOF\n",
                  major(node.st_dev), minor(node.st_dev), static_cast<unsigned long>(node.st_ino));
    tree.write("proc/locks", lock);
    EXPECT_EQ(who_holds(node, tree.root(), 30),
              "process 1205 (picocom) holds its lock; process 1204 (socat) has it open");
    // Process 1205 still has both the lock and an open descriptor, yet is named just once.
    std::filesystem::remove(tree.path("proc/1204/fd/5"));
    EXPECT_EQ(who_holds(node, tree.root(), 30), "process 1205 (picocom) holds its lock");
    // Both stat files stay behind, so the last check also shows that a process without descriptor
    // or lock is no holder.
    std::filesystem::remove(tree.path("proc/1205/fd/3"));
    std::filesystem::remove(tree.path("proc/locks"));
    EXPECT_EQ(who_holds(node, tree.root(), 30), std::nullopt);
}

}  // namespace
}  // namespace pc::host
