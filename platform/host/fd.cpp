#include "platform/host/fd.h"

#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace pc::host {

Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() noexcept
{
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

Failure system_failure(std::string_view what)
{
    const std::string reason = errno_text(errno);
    if (what.empty())
        return Failure{reason};
    return Failure{std::string(what) + ": " + reason};
}

}  // namespace pc::host
