// The ports as --help shows them: each COM port checked with the opener's own rules against a
// made-up /proc, without opening anything, and the probe's candidates with why one is passed
// over.

#include "platform/host/lines/port_states.h"

#include <cstdio>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/host/lines/fake_tree.h"
#include "platform/host/lines/line_test_helpers.h"

namespace pc::host {
namespace {

// The tests build a port table from fixed settings and a finder that returns nothing, then compare
// the text lines made from it. The lines are real pseudo-terminals, while proc and sys are mostly
// made up, so device and inode numbers read with stat tie the two together. No made-up process has
// the id below, so those in the tree count as strangers.
constexpr pid_t self = 4242;

class PortStates : public testing::Test {
protected:
    // tty_nr is the packed device number of the process's terminal, 0 for none.
    void process(pid_t pid, const std::string &command, unsigned long tty_nr)
    {
        tree.process(pid, command, pid, tty_nr);
    }
    // stat reads the node without opening it; on failure the test is marked failed and a zeroed
    // struct comes back.
    static struct stat node_of(const std::string &path)
    {
        struct stat node {};
        EXPECT_EQ(::stat(path.c_str(), &node), 0) << path;
        return node;
    }

    test::FakeTree tree;
    test::PtyPair free_line;
    test::PtyPair locked_line;
    test::PtyPair shell_line;
};

TEST_F(PortStates, TellsOfEachPortWhetherItCanBeHadNow)
{
    const struct stat locked = node_of(locked_line.slave_path());
    const struct stat shell = node_of(shell_line.slave_path());
    process(1205, "picocom", 0);
    tree.link("proc/1205/fd/3", locked_line.slave_path());
    char lock[128];
    // A lock is matched by file: the filesystem's major and minor in hex, then the inode in
    // decimal. Device 0:26 with inode 5 reads 00:1a:5. This needs st_dev, whereas the terminal
    // below needs st_rdev.
    std::snprintf(lock, sizeof lock, "1: FLOCK  ADVISORY  WRITE 1205 %02x:%02x:%lu 0 EOF\n",
                  major(locked.st_dev), minor(locked.st_dev),
                  static_cast<unsigned long>(locked.st_ino));
    tree.write("proc/locks", lock);
    // Packs the number as the kernel's tty_nr does: the minor's low 8 bits at the bottom, the
    // major from bit 8, the rest of the minor from bit 20. 136:3 gives 0x8803, and 136:300 gives
    // 0x10882c.
    process(500, "bash",
            ((major(shell.st_rdev) & 0xfff) << 8) | (minor(shell.st_rdev) & 0xff) |
                ((minor(shell.st_rdev) & ~0xffUL) << 12));
    // The real /dev/null is character device 1:3; these links place it in class mem, so it can be
    // told from a serial line.
    tree.link("sys/devices/virtual/mem/null/subsystem", "../../../../class/mem");
    tree.link("sys/dev/char/1:3", "../../devices/virtual/mem/null");
    const PortTable table = choose_ports(
        {free_line.slave_path(), locked_line.slave_path(), shell_line.slave_path(), "/dev/null"},
        {}, [] { return std::vector<FoundPort>{}; });
    EXPECT_EQ(describe_port_states(table, tree.root(), self),
              (std::vector<std::string>{
                  "COM1: " + free_line.slave_path() + ", from the variable COM1; free now",
                  "COM2: " + locked_line.slave_path() +
                      ", from the variable COM2; in use: process 1205 (picocom) holds its lock",
                  "COM3: " + shell_line.slave_path() +
                      ", from the variable COM3; not usable: in use as the terminal of process "
                      "500 (bash)",
                  "COM4: /dev/null, from the variable COM4; not usable: not a serial line: a "
                  "character device of another kind (null)"}));
}

TEST_F(PortStates, TellsOfMissingDevicesBadLinesAndPortsLeftEmpty)
{
    const PortFile file = parse_port_file("COM2=tcp:host\njunk\x1b[2J\n", "ports");
    // An unset variable falls through to the file (COM2) and then to the finder (COM3), while
    // "none" is a choice that stops the search.
    const PortTable table = choose_ports({"/dev/no-such-line", std::nullopt, std::nullopt, "none"},
                                         file, [] { return std::vector<FoundPort>{}; });
    // The malformed line follows the four ports and is named by its number alone, so its control
    // bytes do not reach the output.
    EXPECT_EQ(describe_port_states(table, tree.root(), self),
              (std::vector<std::string>{
                  "COM1: /dev/no-such-line, from the variable COM1; missing (No such file or "
                  "directory)",
                  "COM2: tcp:host, from ports:1; not usable: no port (HOST:PORT)",
                  "COM3: not set, and no free serial port found",
                  "COM4: none, from the variable COM4", "ports:2: not a NAME=VALUE line"}));
}

// Nothing is opened: an inotify watch on the lines sees no open while the table is made.
TEST_F(PortStates, OpensNothing)
{
    // Without IN_NONBLOCK the read at the end would wait forever in the good case, where no event
    // comes.
    const Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    for (const std::string &path : {free_line.slave_path(), locked_line.slave_path()})
        ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_OPEN), 0);
    const PortTable table =
        choose_ports({free_line.slave_path(), locked_line.slave_path(), "none", "none"}, {},
                     [] { return std::vector<FoundPort>{}; });
    // Here the real root and process id are used, so the real /proc is consulted for these lines.
    describe_port_states(table, "/", ::getpid());
    alignas(inotify_event) char events[4096];
    // A negative result means that no open was queued; one open would return at least one event.
    EXPECT_LT(::read(watch.get(), events, sizeof events), 0);
}

TEST(ProbeCandidates, AreListedWithWhatTheyAreAndWhyOneIsPassedOver)
{
    EXPECT_EQ(
        describe_probe_candidates(
            {{{"/dev/ttyS0", "16550A UART"}, "a kernel console"},
             {{"/dev/ttyUSB0", "FT232R USB UART, serial A1B2C3"}, std::nullopt}}),
        (std::vector<std::string>{"/dev/ttyS0 (16550A UART): a kernel console",
                                  "/dev/ttyUSB0 (FT232R USB UART, serial A1B2C3): free now"}));
    // An empty list still yields one line, so the reader sees that the search found nothing.
    EXPECT_EQ(describe_probe_candidates({}),
              std::vector<std::string>{"none: the host shows no serial port"});
}

}  // namespace
}  // namespace pc::host
