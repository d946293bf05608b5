#include "platform/posix/fd.h"

#include <unistd.h>

namespace pc {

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

}  // namespace pc
