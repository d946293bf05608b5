#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <termios.h>

#include "platform/posix/fd.h"

namespace unitsim {

using std::chrono::milliseconds;

// A running unitsim whose standard output the test reads line by line.
class UnitsimProcess {
public:
    explicit UnitsimProcess(const std::vector<std::string> &arguments);
    ~UnitsimProcess();
    UnitsimProcess(const UnitsimProcess &) = delete;
    UnitsimProcess &operator=(const UnitsimProcess &) = delete;

    // The path after "line: ", once the tool has printed it (empty if it did not).
    std::string line_path();
    // Reads on until a line starting with prefix comes; returns it whole.
    std::optional<std::string> wait_for_line(const std::string &prefix,
                                             milliseconds timeout = milliseconds(10000));
    // Reads to the end of the output and returns the exit status (-1 when it did not end in time).
    int finish(milliseconds timeout = milliseconds(10000));
    void send_signal(int signal_number) const;

    bool printed(const std::string &line) const;
    std::string output() const;

private:
    bool read_more(std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    pc::Fd m_output;
    std::string m_pending;
    std::vector<std::string> m_lines;
    std::size_t m_seen = 0;
    bool m_reaped = false;
};

// The program's end of a pseudo-terminal: raw, at the given rate, 8N1.
pc::Fd open_program_end(const std::string &path, speed_t speed);
void write_bytes(int fd, const std::vector<std::uint8_t> &bytes);
// Reads until count bytes came or the timeout passed.
std::vector<std::uint8_t> read_bytes(int fd, std::size_t count, milliseconds timeout);

// A directory that removes itself with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace unitsim
