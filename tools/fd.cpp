#include "fd.h"

#include <unistd.h>

namespace unitsim {

Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) {
        close_now();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Fd::~Fd() { close_now(); }

void Fd::close_now()
{
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

}  // namespace unitsim
