#pragma once
// What the line tests share: a pseudo-terminal pair the test holds (the backend takes the
// slave, the test plays the peer on the master), a child whose terminal a line is, a recorder of a line's reports, and a
// moving clock for driving a line by hand.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <csignal>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/lines/stream_line.h"
#include "platform/posix/fd.h"
#include "platform/posix/result.h"
#include "platform/serial_line.h"

namespace pc::host::test {

using namespace std::chrono_literals;

class PtyPair {
public:
    PtyPair()
    {
        m_master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        char name[128] = {};
        if (!m_master.valid() || ::grantpt(m_master.get()) != 0 ||
            ::unlockpt(m_master.get()) != 0 || ::ptsname_r(m_master.get(), name, sizeof name) != 0)
            ADD_FAILURE() << "cannot make a pseudo-terminal pair: " << errno_text(errno);
        m_slave_path = name;
    }

    int master() const { return m_master.get(); }
    const std::string &slave_path() const { return m_slave_path; }
    void close_master() { m_master.reset(); }

    // The pair's settings, as the master side sees them (the slave's).
    termios attributes() const
    {
        termios attributes{};
        EXPECT_EQ(::tcgetattr(master(), &attributes), 0) << errno_text(errno);
        return attributes;
    }

    void write_all(const std::vector<uint8_t> &bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written = ::write(master(), bytes.data() + done, bytes.size() - done);
            if (written > 0)
                done += static_cast<size_t>(written);
            else
                ASSERT_TRUE(errno == EAGAIN || errno == EINTR) << errno_text(errno);
        }
    }

    // Up to `count` bytes from the master, waiting at most `patience` for them.
    std::vector<uint8_t> read_up_to(size_t count, std::chrono::milliseconds patience = 2s) const
    {
        std::vector<uint8_t> bytes;
        for (auto round = patience.count(); round > 0 && bytes.size() < count; --round) {
            pollfd entry{master(), POLLIN, 0};
            if (::poll(&entry, 1, 1) <= 0)
                continue;
            uint8_t buffer[4096];
            const ssize_t got =
                ::read(master(), buffer, std::min(sizeof buffer, count - bytes.size()));
            if (got > 0)
                bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }

private:
    Fd m_master;
    std::string m_slave_path;
};

// A child process named `command` that has `path` as its controlling terminal (setsid and
// TIOCSCTTY), or only holds it open in exclusive use (TIOCEXCL), and waits until it is killed.
enum class Holding { controlling_terminal, exclusive_use };

class TerminalOwner {
public:
    TerminalOwner(const std::string &path, const char *command,
                  Holding holding = Holding::controlling_terminal)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            ADD_FAILURE() << "no pipe: " << errno_text(errno);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, command);
            const char answer = hold(path, holding) ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char answer = 0;
        if (m_pid < 0 || ::read(ready[0], &answer, 1) != 1 || answer != 'y')
            ADD_FAILURE() << "the child cannot hold " << path;
        ::close(ready[0]);
    }
    ~TerminalOwner()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    TerminalOwner(const TerminalOwner &) = delete;
    TerminalOwner &operator=(const TerminalOwner &) = delete;

    pid_t pid() const { return m_pid; }

private:
    static bool hold(const std::string &path, Holding holding)
    {
        if (holding == Holding::exclusive_use) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            return fd >= 0 && ::ioctl(fd, TIOCEXCL) == 0;
        }
        const int fd = ::open(path.c_str(), O_RDWR);
        return ::setsid() >= 0 && fd >= 0 && ::ioctl(fd, TIOCSCTTY, 0) == 0;
    }

    pid_t m_pid = -1;
};

// Standard error into memory while it lives; text() gives what was written.
class StderrCapture {
public:
    StderrCapture() : m_saved(::dup(STDERR_FILENO)), m_memory(::memfd_create("stderr", MFD_CLOEXEC))
    {
        EXPECT_TRUE(m_saved.valid() && m_memory.valid()) << errno_text(errno);
        ::fflush(stderr);
        EXPECT_EQ(::dup2(m_memory.get(), STDERR_FILENO), STDERR_FILENO);
    }
    ~StderrCapture() { put_back(); }

    std::string text()
    {
        put_back();
        std::string content;
        char buffer[512];
        ssize_t got = 0;
        while ((got = ::pread(m_memory.get(), buffer, sizeof buffer, off_t(content.size()))) > 0)
            content.append(buffer, size_t(got));
        return content;
    }

private:
    void put_back()
    {
        if (m_saved.valid())
            ::dup2(m_saved.get(), STDERR_FILENO);
        m_saved.reset();
    }

    Fd m_saved;
    Fd m_memory;
};

// A TCP socket bound to 127.0.0.1 at a port the system assigns; `address` gets where.
inline Fd bound_loopback_socket(sockaddr_in &address)
{
    Fd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto *generic = reinterpret_cast<sockaddr *>(&address);
    if (::bind(bound.get(), generic, length) != 0 ||
        ::getsockname(bound.get(), generic, &length) != 0)
        ADD_FAILURE() << "no loopback port: " << errno_text(errno);
    return bound;
}

// The same socket listening, with room for `backlog` connections in its accept queue.
inline Fd loopback_listener(int backlog, sockaddr_in &address)
{
    Fd listener = bound_loopback_socket(address);
    if (::listen(listener.get(), backlog) != 0)
        ADD_FAILURE() << "cannot listen: " << errno_text(errno);
    return listener;
}

// A loopback TCP port that nobody listens on: a server that is down.
inline uint16_t unused_tcp_port()
{
    sockaddr_in address{};
    const Fd probe = bound_loopback_socket(address);
    return ntohs(address.sin_port);  // closed with the socket, never listened on
}

struct ReportLog {
    std::vector<std::string> messages;
    LineReporter reporter()
    {
        return [this](const std::string &message) { messages.push_back(message); };
    }
};

// The machine's time as the test moves it: a line sees only what it is given.
struct TestTime {
    Nanos now = std::chrono::seconds(1000);
    Nanos step(Nanos by = 1ms) { return now += by; }
};

// Up to `count` received bytes, the time moving on by a millisecond per look; waits for the
// line's descriptor between looks, about two seconds at most.
inline std::vector<uint8_t> receive_up_to(SerialLine &line, size_t count, TestTime &time)
{
    std::vector<uint8_t> bytes;
    for (int round = 0; round < 2000 && bytes.size() < count; ++round) {
        if (std::optional<uint8_t> byte = line.receive(time.step())) {
            bytes.push_back(*byte);
            continue;
        }
        pollfd entry{line.wait_hint(time.now).fd, POLLIN, 0};
        ::poll(&entry, 1, 1);
    }
    return bytes;
}

inline std::vector<uint8_t> all_byte_values()
{
    std::vector<uint8_t> bytes(256);
    for (int value = 0; value < 256; ++value)
        bytes[value] = static_cast<uint8_t>(value);
    return bytes;
}

// A listener on the loopback interface whose accept queue is full: a further connect to it
// stays in progress (its SYNs are dropped) for as long as the listener lives.
class StalledListener {
public:
    StalledListener()
    {
        sockaddr_in address{};
        m_listener = loopback_listener(0, address);
        m_port = ntohs(address.sin_port);
        while (m_fillers.size() < 8) {
            Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            (void)::connect(filler.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
            pollfd watch{filler.get(), POLLOUT, 0};
            const bool through = ::poll(&watch, 1, 300) == 1;
            m_fillers.push_back(std::move(filler));
            if (!through)
                return;  // this one waits: the queue is full
        }
        ADD_FAILURE() << "the accept queue never filled";
    }
    uint16_t port() const { return m_port; }

private:
    Fd m_listener;
    std::vector<Fd> m_fillers;
    uint16_t m_port = 0;
};

}  // namespace pc::host::test
