/*
 * Reads and sets a tty's bit rate as a plain number through the kernel's termios2 ioctls,
 * repeating a call that a signal interrupts.
 */
#include "platform/host/lines/tty_termios2.h"

#include <cerrno>

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace pc::host {
namespace {

bool ioctl_retrying(int fd, unsigned long request, termios2 &attributes) noexcept
{
    int result = 0;
    do {
        result = ::ioctl(fd, request, &attributes);
    } while (result < 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

std::optional<TtyRate> read_tty_rate(int fd) noexcept
{
    termios2 attributes{};
    if (!ioctl_retrying(fd, TCGETS2, attributes))
        return std::nullopt;
    // A standard rate has its own code in the CBAUD bits; BOTHER there marks an arbitrary one.
    return TtyRate{attributes.c_ospeed, (attributes.c_cflag & CBAUD) == BOTHER};
}

bool set_arbitrary_tty_rate(int fd, uint32_t rate) noexcept
{
    termios2 attributes{};
    // TCSETS2 writes the whole structure, so the current settings are read first to keep the rest.
    if (!ioctl_retrying(fd, TCGETS2, attributes))
        return false;
    // Input rate bits left at 0: the input follows the output rate.
    attributes.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    attributes.c_cflag |= BOTHER;
    attributes.c_ispeed = rate;
    attributes.c_ospeed = rate;
    return ioctl_retrying(fd, TCSETS2, attributes);
}

}  // namespace pc::host
