/*
 * Opens the master end, unlocks it and opens its slave, then switches the slave to raw mode. A
 * step that fails goes through one helper, which reports it and hands back a pair of -1s.
 */
#include "support/pty_pair.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace test_support {

namespace {

PtyPair failed(const char *call, PtyPair &pair)
{
    // The message comes before the closes below, which may change errno.
    ADD_FAILURE() << "pseudo-terminal pair: " << call << ": " << std::strerror(errno);
    for (int fd : {pair.master, pair.slave}) {
        if (fd >= 0)
            ::close(fd);
    }
    return {};
}

}  // namespace

PtyPair open_raw_pty_pair()
{
    PtyPair pair;
    // O_NOCTTY keeps the terminal from becoming the test process's own controlling terminal.
    pair.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pair.master < 0)
        return failed("posix_openpt", pair);
    if (::grantpt(pair.master) != 0 || ::unlockpt(pair.master) != 0)
        return failed("grantpt", pair);
    pair.slave = ::open(::ptsname(pair.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pair.slave < 0)
        return failed("open of the slave", pair);
    termios mode{};
    if (::tcgetattr(pair.slave, &mode) != 0)
        return failed("tcgetattr", pair);
    ::cfmakeraw(&mode);
    if (::tcsetattr(pair.slave, TCSANOW, &mode) != 0)
        return failed("tcsetattr", pair);
    return pair;
}

}  // namespace test_support
