#pragma once
// Where the trace's text goes: a descriptor written without ever waiting for it, from a
// bounded buffer. A reader that does not keep up (a FIFO's, a pipe's) fills the buffer, and
// what does not fit then is refused, never waited for: the machine loses trace lines, not
// time.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace pc {

enum class SinkWrite {
    as_given,       // the descriptor does not block (non-blocking, or a regular file)
    when_writable,  // a blocking descriptor shared with others: written only when poll says so
};

class TraceSink {
public:
    static constexpr size_t capacity = 64 * 1024;

    // Writes to `fd`; closes it when `owned`.
    TraceSink(int fd, bool owned, SinkWrite how);
    ~TraceSink();
    TraceSink(const TraceSink &) = delete;
    TraceSink &operator=(const TraceSink &) = delete;

    int fd() const { return m_fd; }
    // Queues `text` whole when it fits beside what waits; false (nothing queued) when not.
    bool put(std::string_view text);
    // Writes what the descriptor takes now; false when a write failed (error() tells why).
    bool drain();
    // drain(), and while text waits, up to `limit` of real time for the descriptor to take
    // it.
    bool drain_within(Nanos limit);
    bool waiting() const { return m_written < m_text.size(); }
    int error() const { return m_error; }

private:
    bool writable(int timeout_ms) const;
    size_t next_write_size() const;
    void drop_written();

    int m_fd;
    bool m_owned;
    SinkWrite m_how;
    bool m_whole_lines;  // not a regular file: a reader never sees part of a line
    std::string m_text;
    size_t m_written = 0;  // the part of m_text already written
    int m_error = 0;
};

}  // namespace pc
