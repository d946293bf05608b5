// vm_guest_tool: what the scenarios ask of the guest kernel about a serial device, beyond busybox.
//   vm_guest_tool rate PATH   the device's rate as the kernel holds it (termios2):
//                             "rate N standard|arbitrary"
//   vm_guest_tool excl PATH   whether the device is held for exclusive use (TIOCGEXCL): 1 or 0
//   vm_guest_tool modem PATH  DTR and RTS as the driver holds them (TIOCMGET): "dtr N rts N"
//   vm_guest_tool hold PATH low|high  keeps the device open with DTR and RTS dropped or raised,
//                             says "held", and waits to be killed. While it holds the device a
//                             program's close is not the last (which would drop them under
//                             HUPCL), so what the program leaves behind is what the lines show.
//                             Every open of a line raises DTR and RTS unless its rate is B0
//                             (hang-up), so "low" also sets the line to B0: the only way they
//                             stay low across a program's open; "high" sets 9600.
//   vm_guest_tool divisor BASE  the divisor latch of the 8250 at I/O address BASE (hex), read
//                             through /dev/port with the latch opened and closed again:
//                             "divisor N" (read while the line is idle)
//   vm_guest_tool run PROGRAM ARG...  runs PROGRAM with SIGINT and SIGQUIT at their default
//                             actions (the guest's shells hand SIGQUIT on ignored, and the
//                             programs leave a signal ignored at start ignored)
// Opening a device another program holds with TIOCEXCL works for root, which the guest is.

#include <csignal>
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

int open_device(const char *path)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        std::perror(path);
    return fd;
}

int show_modem_lines(const char *path)
{
    const int fd = open_device(path);
    int bits = 0;
    if (fd < 0 || ::ioctl(fd, TIOCMGET, &bits) != 0) {
        std::perror("TIOCMGET");
        return 1;
    }
    std::printf("dtr %d rts %d\n", (bits & TIOCM_DTR) ? 1 : 0, (bits & TIOCM_RTS) ? 1 : 0);
    ::close(fd);
    return 0;
}

int hold_device(const char *path, const char *level)
{
    const int fd = open_device(path);
    int lines = TIOCM_DTR | TIOCM_RTS;
    const bool raise = std::strcmp(level, "high") == 0;
    termios2 attributes{};
    if (fd < 0 || ::ioctl(fd, TCGETS2, &attributes) != 0) {
        std::perror("TCGETS2");
        return 1;
    }
    attributes.c_cflag = (attributes.c_cflag & ~CBAUD) | (raise ? B9600 : B0);
    attributes.c_ispeed = attributes.c_ospeed = raise ? 9600 : 0;
    if (::ioctl(fd, TCSETS2, &attributes) != 0 ||
        ::ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &lines) != 0) {
        std::perror("TCSETS2, TIOCMBIS/TIOCMBIC");
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

int run_with_default_signals(char **argv)
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGQUIT, SIG_DFL);
    ::execvp(argv[0], argv);
    std::perror(argv[0]);
    return 127;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "run") == 0)
        return run_with_default_signals(argv + 2);
    if (argc == 3 && std::strcmp(argv[1], "divisor") == 0)
        return read_divisor(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "modem") == 0)
        return show_modem_lines(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0)
        return hold_device(argv[2], argv[3]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: vm_guest_tool rate|excl|modem PATH | hold PATH low|high"
                             " | divisor BASE | run PROGRAM ARG...\n");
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
