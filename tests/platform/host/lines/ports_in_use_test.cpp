// The driver on the host machine with its ports opened as the program reaches for them: a port
// it never opens keeps its settings and no lock is held on it, and a port that cannot be had
// sends the driver down its own "cannot open" path after one line on standard error.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/ioctl.h>

#include "platform/dos.h"
#include "platform/host/lines/driver_on_host.h"
#include "platform/host/lines/line_test_helpers.h"
#include "platform/host/lines/serial_lines.h"

#undef main  // dos.h renames the programs' entry

namespace pc::host {
namespace {

using namespace std::chrono_literals;

// Whether another program could take the line now: no lock on it, no exclusive use.
bool free_to_take(const std::string &path)
{
    const Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    int exclusive = 1;
    if (!fd.valid() || ::ioctl(fd.get(), TIOCGEXCL, &exclusive) != 0 || exclusive != 0)
        return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    ::flock(fd.get(), LOCK_UN);
    return true;
}

class PortsInUse : public test::DriverOnHost {
protected:
    void attach(const PortValues &values)
    {
        const PortTable table = choose_ports(values, {}, [] { return std::vector<FoundPort>{}; });
        auto openers = serial_line_openers(table);
        for (int index = 0; index < 4; ++index) {
            if (openers[index])
                machine.attach_com_port(index, std::move(openers[index]));
        }
        start();
    }
};

TEST_F(PortsInUse, APortTheProgramDoesNotOpenKeepsItsSettingsAndIsNotLocked)
{
    test::PtyPair unused;
    test::PtyPair used;
    termios cooked = unused.attributes();
    cooked.c_lflag |= ICANON | ECHO;
    cfsetospeed(&cooked, B9600);
    ASSERT_EQ(::tcsetattr(unused.master(), TCSANOW, &cooked), 0);
    const termios before = unused.attributes();
    attach({unused.slave_path(), used.slave_path(), "none", "none"});

    ASSERT_EQ(Async_Open(1, 1200, 8, 1, 0, 0), 1);
    ASSERT_EQ(Async_Send('x'), 1);
    EXPECT_EQ(used.read_up_to(1), std::vector<uint8_t>{'x'});

    EXPECT_FALSE(free_to_take(used.slave_path()));
    EXPECT_TRUE(free_to_take(unused.slave_path()));
    const termios after = unused.attributes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), B9600);
}

TEST_F(PortsInUse, APortThatCannotBeHadIsReportedOnceAndTheDriverCannotOpenIt)
{
    test::StderrCapture capture;
    attach({"/dev/no-such-line", "none", "none", "none"});
    EXPECT_EQ(static_cast<uint16_t *>(MK_FP(0x40, 0))[0], 0x3F8);
    EXPECT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 0);
    EXPECT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 0);
    EXPECT_EQ(capture.text(), "COM1=/dev/no-such-line: No such file or directory\n");
}

}  // namespace
}  // namespace pc::host
