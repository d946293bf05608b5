// vm_guest_tool: what the scenarios ask of the guest kernel about a serial device, beyond busybox.
//   vm_guest_tool rate PATH   the device's rate as the kernel holds it (termios2):
//                             "rate N standard|arbitrary"
//   vm_guest_tool excl PATH   whether the device is held for exclusive use (TIOCGEXCL): 1 or 0
//   vm_guest_tool divisor BASE  the divisor latch of the 8250 at I/O address BASE (hex), read
//                             through /dev/port with the latch opened and closed again:
//                             "divisor N" (read while the line is idle)
// Opening a device another program holds with TIOCEXCL works for root, which the guest is.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int read_divisor(const char *base_text)
{
    const long base = std::strtol(base_text, nullptr, 16);
    const int fd = ::open("/dev/port", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror("/dev/port");
        return 1;
    }
    unsigned char lcr = 0;
    unsigned char latch[2] = {};
    bool good = ::pread(fd, &lcr, 1, base + 3) == 1;
    const unsigned char with_dlab = lcr | 0x80;
    good = good && ::pwrite(fd, &with_dlab, 1, base + 3) == 1;
    good = good && ::pread(fd, &latch[0], 1, base + 0) == 1 &&
           ::pread(fd, &latch[1], 1, base + 1) == 1;
    good = ::pwrite(fd, &lcr, 1, base + 3) == 1 && good;
    ::close(fd);
    if (!good) {
        std::perror("port access");
        return 1;
    }
    std::printf("divisor %u\n", latch[0] | latch[1] << 8);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "divisor") == 0)
        return read_divisor(argv[2]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: vm_guest_tool rate|excl PATH | divisor BASE\n");
        return 2;
    }
    const int fd = ::open(argv[2], O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    int status = 0;
    if (std::strcmp(argv[1], "rate") == 0) {
        termios2 attributes{};
        if (::ioctl(fd, TCGETS2, &attributes) != 0) {
            std::perror("TCGETS2");
            status = 1;
        } else {
            const bool arbitrary = (attributes.c_cflag & CBAUD) == BOTHER;
            std::printf("rate %u %s\n", attributes.c_ospeed, arbitrary ? "arbitrary" : "standard");
        }
    } else if (std::strcmp(argv[1], "excl") == 0) {
        int exclusive = 0;
        if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
            std::perror("TIOCGEXCL");
            status = 1;
        } else {
            std::printf("%d\n", exclusive != 0 ? 1 : 0);
        }
    } else {
        std::fprintf(stderr, "vm_guest_tool: unknown request %s\n", argv[1]);
        status = 2;
    }
    ::close(fd);
    return status;
}
