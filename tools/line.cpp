#include "tools/line.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/waiting.h"

namespace unitsim {

namespace {

struct RateEntry {
    long baud;
    speed_t speed;
};

// Searched in both directions. The entry for 0 lets baud_of_speed() name B0, while
// speed_for_baud() refuses it, since setting B0 hangs up the line.
constexpr std::array rate_table{
    RateEntry{0, B0},           RateEntry{50, B50},         RateEntry{75, B75},
    RateEntry{110, B110},       RateEntry{134, B134},       RateEntry{150, B150},
    RateEntry{200, B200},       RateEntry{300, B300},       RateEntry{600, B600},
    RateEntry{1200, B1200},     RateEntry{1800, B1800},     RateEntry{2400, B2400},
    RateEntry{4800, B4800},     RateEntry{9600, B9600},     RateEntry{19200, B19200},
    RateEntry{38400, B38400},   RateEntry{57600, B57600},   RateEntry{115200, B115200},
    RateEntry{230400, B230400}, RateEntry{460800, B460800}, RateEntry{921600, B921600},
};

char parity_letter(tcflag_t flags)
{
    if ((flags & PARENB) == 0)
        return 'N';
    // With CMSPAR the parity bit is constant, and PARODD then chooses mark or space instead of odd
    // or even.
    if (flags & CMSPAR)
        return (flags & PARODD) ? 'M' : 'S';
    return (flags & PARODD) ? 'O' : 'E';
}

int data_bits(tcflag_t flags)
{
    // CSIZE is a mask over a small field, so the sizes are compared as whole values and not tested
    // as single bits.
    switch (flags & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

bool set_non_blocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_raw(int fd)
{
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return false;
    ::cfmakeraw(&settings);
    return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

void set_serial_format(termios &settings, speed_t speed)
{
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    // The size field has to be cleared before CS8 is put in. CLOCAL makes the line ignore the
    // modem control signals, and CREAD turns the receiver on.
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    // A read needs one byte and uses no timer. With VMIN at 0 an idle line could read as a count
    // of 0, which read_some() takes for closed.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

pc::Result<std::string> slave_name(int master)
{
    std::array<char, 128> name{};
    if (::ptsname_r(master, name.data(), name.size()) != 0)
        return pc::system_failure("cannot name the pseudo-terminal");
    return std::string(name.data());
}

}  // namespace

// B9600 with CS7, PARENB and CSTOPB set gives "9600 7E2". A speed missing from the table shows as
// "unknown rate".
std::string describe_settings(const termios &settings)
{
    const auto baud = baud_of_speed(::cfgetospeed(&settings));
    const std::string rate = baud ? std::to_string(*baud) : "unknown rate";
    const int stop_bits = (settings.c_cflag & CSTOPB) ? 2 : 1;
    return rate + " " + std::to_string(data_bits(settings.c_cflag)) +
           parity_letter(settings.c_cflag) + std::to_string(stop_bits);
}

std::optional<speed_t> speed_for_baud(long baud)
{
    for (const RateEntry &entry : rate_table)
        if (entry.baud == baud && baud > 0)
            return entry.speed;
    return std::nullopt;
}

std::optional<long> baud_of_speed(speed_t speed)
{
    for (const RateEntry &entry : rate_table)
        if (entry.speed == speed)
            return entry.baud;
    return std::nullopt;
}

// The source is left with -1, so only one object puts the settings back.
SettingsRestorer::SettingsRestorer(SettingsRestorer &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_saved(other.m_saved)
{
}

SettingsRestorer &SettingsRestorer::operator=(SettingsRestorer &&other) noexcept
{
    if (this != &other) {
        m_fd = std::exchange(other.m_fd, -1);
        m_saved = other.m_saved;
    }
    return *this;
}

// The descriptor must still be open here. Line declares m_restorer after m_fd, and members are
// destroyed in reverse order, so the settings go back before the close.
SettingsRestorer::~SettingsRestorer()
{
    // Nothing is left to report to on the way out; a device that went away keeps no settings.
    if (m_fd >= 0)
        static_cast<void>(::tcsetattr(m_fd, TCSANOW, &m_saved));
}

pc::Result<Line> Line::open_pty()
{
    pc::Fd master(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!master.valid())
        return pc::system_failure("cannot create a pseudo-terminal");
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        return pc::system_failure("cannot unlock the pseudo-terminal");
    auto name = slave_name(master.get());
    if (!name.ok())
        return pc::Failure{name.error()};
    pc::Fd slave(::open(name.value().c_str(), O_RDWR | O_NOCTTY));
    if (!slave.valid())
        return pc::system_failure("cannot open " + name.value());
    if (!set_raw(master.get()))
        return pc::system_failure("cannot set raw mode on the pseudo-terminal");
    if (!set_non_blocking(master.get()))
        return pc::system_failure("cannot make the pseudo-terminal non-blocking");
    Line line(std::move(master), LineKind::pty, name.value());
    line.m_held_slave = std::move(slave);
    return line;
}

pc::Result<Line> Line::open_serial(const std::string &path, long baud)
{
    const auto speed = speed_for_baud(baud);
    if (!speed)
        return pc::Failure{"unsupported rate " + std::to_string(baud)};
    pc::Fd device(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!device.valid())
        return pc::system_failure("cannot open " + path);
    termios saved{};
    if (::tcgetattr(device.get(), &saved) != 0)
        return pc::system_failure(path + " is not a serial line");
    termios settings = saved;
    set_serial_format(settings, *speed);
    SettingsRestorer restorer(device.get(), saved);
    if (::tcsetattr(device.get(), TCSANOW, &settings) != 0)
        return pc::system_failure("cannot set up " + path);
    if (::tcflush(device.get(), TCIOFLUSH) != 0)
        return pc::system_failure("cannot flush " + path);
    Line line(std::move(device), LineKind::serial, path);
    line.m_restorer = std::move(restorer);
    return line;
}

Line Line::from_connection(pc::Fd connection, std::string name)
{
    return Line(std::move(connection), LineKind::tcp, std::move(name));
}

std::optional<termios> Line::settings() const
{
    if (m_kind == LineKind::tcp)
        return std::nullopt;
    termios settings{};
    if (::tcgetattr(m_fd.get(), &settings) != 0)
        return std::nullopt;
    return settings;
}

// size must be above zero: a read of no bytes returns 0, which would count as closed. An
// interrupted read is tried again.
ReadResult Line::read_some(std::uint8_t *buffer, std::size_t size) const
{
    for (;;) {
        const ssize_t count = ::read(m_fd.get(), buffer, size);
        if (count > 0)
            return {ReadOutcome::data, static_cast<std::size_t>(count)};
        if (count == 0)
            return {ReadOutcome::closed};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {ReadOutcome::nothing};
        // A pty master reads EIO once no one holds the other end.
        if (errno == EIO && m_kind == LineKind::pty)
            return {ReadOutcome::closed};
        return {ReadOutcome::failed};
    }
}

pc::Result<bool> Line::write_byte(std::uint8_t byte) const
{
    for (;;) {
        const ssize_t count = ::write(m_fd.get(), &byte, 1);
        if (count == 1)
            return true;
        if (count < 0 && errno == EINTR)
            continue;
        if (count == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        return pc::system_failure("cannot write to " + m_name);
    }
}

pc::Result<TcpListener> TcpListener::open(std::uint16_t port)
{
    pc::Fd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid())
        return pc::system_failure("cannot create a socket");
    const int reuse = 1;
    if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        return pc::system_failure("cannot set up the socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return pc::system_failure("cannot listen on 127.0.0.1:" + std::to_string(port));
    if (::listen(socket_fd.get(), 1) != 0)
        return pc::system_failure("cannot listen on the socket");
    socklen_t length = sizeof address;
    if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return pc::system_failure("cannot read the socket's port");
    return TcpListener(std::move(socket_fd), ntohs(address.sin_port));
}

std::string TcpListener::name() const { return "127.0.0.1:" + std::to_string(m_port); }

pc::Result<Line> TcpListener::accept_line() const
{
    for (;;) {
        const WaitResult waited = wait_for(m_fd.get(), POLLIN, std::nullopt);
        if (waited.outcome == WaitOutcome::stopped)
            return pc::Failure{"stopped before a connection came"};
        if (waited.outcome == WaitOutcome::failed)
            return pc::system_failure("cannot wait for a connection");
        pc::Fd connection(::accept4(m_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection.valid()) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            return pc::system_failure("cannot accept a connection");
        }
        const int no_delay = 1;
        if (::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay) !=
            0)
            return pc::system_failure("cannot set up the connection");
        return Line::from_connection(std::move(connection), name());
    }
}

}  // namespace unitsim
