#pragma once
// A move-only owner of one descriptor: closed when its owner goes.

#include <utility>

namespace pc {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    void reset() noexcept;  // closes the descriptor now
    // Gives the descriptor up to a new owner (a C stream): it is no longer closed here.
    int release() noexcept { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

}  // namespace pc
