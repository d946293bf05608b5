#pragma once
// The POSIX helpers every Linux-side layer shares (the host's parts and the simulated
// machine's runner): a call retried when a signal interrupts it, and a write that completes.

#include <cerrno>
#include <cstddef>
#include <span>

namespace pc::posix {

// Calls `call` again for as long as it fails with EINTR; returns its last result (errno is
// that call's).
template <typename Call>
auto retry_on_eintr(Call &&call)
{
    auto result = call();
    while (result == -1 && errno == EINTR)
        result = call();
    return result;
}

// Writes all of `bytes` to `fd`, completing partial writes; false when the descriptor takes
// no more (errno tells why).
bool write_all(int fd, std::span<const std::byte> bytes);
bool write_all(int fd, const void *data, std::size_t size);

}  // namespace pc::posix
