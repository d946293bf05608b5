#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <termios.h>

#include "platform/posix/fd.h"
#include "platform/posix/result.h"

namespace unitsim {

enum class LineKind { pty, serial, tcp };

// "4800 8N1": rate, data bits, parity letter, stop bits.
std::string describe_settings(const termios &settings);
std::optional<speed_t> speed_for_baud(long baud);
std::optional<long> baud_of_speed(speed_t speed);

// Puts a descriptor's saved terminal settings back when it goes.
class SettingsRestorer {
public:
    SettingsRestorer() = default;
    SettingsRestorer(int fd, const termios &saved) : m_fd(fd), m_saved(saved) {}
    SettingsRestorer(SettingsRestorer &&other) noexcept;
    SettingsRestorer &operator=(SettingsRestorer &&other) noexcept;
    SettingsRestorer(const SettingsRestorer &) = delete;
    SettingsRestorer &operator=(const SettingsRestorer &) = delete;
    ~SettingsRestorer();

private:
    int m_fd = -1;
    termios m_saved{};
};

enum class ReadOutcome { data, nothing, closed, failed };

struct ReadResult {
    ReadOutcome outcome;
    std::size_t count = 0;
};

// This side of a line: the master of a pseudo-terminal pair, a serial device or one TCP
// connection. The descriptor is non-blocking.
class Line {
public:
    static pc::Result<Line> open_pty();
    static pc::Result<Line> open_serial(const std::string &path, long baud);
    static Line from_connection(pc::Fd connection, std::string name);

    int fd() const { return m_fd.get(); }
    LineKind kind() const { return m_kind; }
    const std::string &name() const { return m_name; }

    // The line's settings as this side sees them: on a pty, those the other side set on its end.
    std::optional<termios> settings() const;

    // Reads what is there into buffer (errno tells a failure).
    ReadResult read_some(std::uint8_t *buffer, std::size_t size) const;
    // True when the byte went out, false when the line cannot take it now; errno tells a failure.
    pc::Result<bool> write_byte(std::uint8_t byte) const;
    // Once the program has opened its end of a pty pair, this side stops holding it open, so
    // that the program closing its end reads as the line closed.
    void release_program_end() { m_held_slave = pc::Fd(); }

private:
    Line(pc::Fd fd, LineKind kind, std::string name)
        : m_fd(std::move(fd)), m_kind(kind), m_name(std::move(name))
    {
    }

    pc::Fd m_fd;
    pc::Fd m_held_slave;  // keeps a pty pair alive while the program under test has not opened its end
    SettingsRestorer m_restorer;
    LineKind m_kind;
    std::string m_name;
};

// A listening socket on 127.0.0.1 that hands over one connection as a line.
class TcpListener {
public:
    static pc::Result<TcpListener> open(std::uint16_t port);
    std::uint16_t port() const { return m_port; }
    std::string name() const;
    // Waits for the connection (or a stop request, which fails it too).
    pc::Result<Line> accept_line() const;

private:
    TcpListener(pc::Fd fd, std::uint16_t port) : m_fd(std::move(fd)), m_port(port) {}

    pc::Fd m_fd;
    std::uint16_t m_port;
};

}  // namespace unitsim
