#include "platform/trace/trace_sink.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc {

namespace {

bool is_regular_file(int fd)
{
    struct stat about {};
    return ::fstat(fd, &about) == 0 && S_ISREG(about.st_mode);
}

}  // namespace

TraceSink::TraceSink(int fd, bool owned, SinkWrite how)
    : m_fd(fd), m_owned(owned), m_how(how), m_whole_lines(!is_regular_file(fd))
{
    m_text.reserve(capacity);
}

TraceSink::~TraceSink()
{
    if (m_owned)
        ::close(m_fd);
}

bool TraceSink::put(std::string_view text)
{
    if (m_text.size() - m_written + text.size() > capacity)
        return false;
    if (m_text.size() + text.size() > capacity)
        drop_written();
    m_text.append(text);
    return true;
}

void TraceSink::drop_written()
{
    m_text.erase(0, m_written);
    m_written = 0;
}

bool TraceSink::writable(int timeout_ms) const
{
    pollfd watch{m_fd, POLLOUT, 0};
    return ::poll(&watch, 1, timeout_ms) == 1 && (watch.revents & (POLLOUT | POLLERR)) != 0;
}

// A pipe takes a write of at most PIPE_BUF bytes whole or not at all: given whole lines of
// that much at a time, its reader never sees part of one, however far behind it is, and a
// blocking descriptor that poll found writable takes them without waiting. A file takes all.
size_t TraceSink::next_write_size() const
{
    const size_t left = m_text.size() - m_written;
    if (!m_whole_lines || left <= PIPE_BUF)
        return left;
    const size_t line_end = m_text.rfind('\n', m_written + PIPE_BUF - 1);
    if (line_end == std::string::npos || line_end < m_written)
        return PIPE_BUF;  // a line longer than that: no trace line is
    return line_end + 1 - m_written;
}

bool TraceSink::drain()
{
    while (waiting()) {
        if (m_how == SinkWrite::when_writable && !writable(0))
            return true;
        const size_t size = next_write_size();
        const ssize_t done = ::write(m_fd, m_text.data() + m_written, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (done <= 0) {
            m_error = done < 0 ? errno : EIO;
            return false;
        }
        m_written += static_cast<size_t>(done);
    }
    drop_written();
    return true;
}

bool TraceSink::drain_within(Nanos limit)
{
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + limit;
    while (drain() && waiting()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0 || !writable(static_cast<int>(left.count())))
            return true;
    }
    return m_error == 0;
}

}  // namespace pc
