/*
 * Writes a whole buffer by looping over partial writes, each retried on EINTR.
 */
#include "platform/posix/system_call.h"

#include <unistd.h>

namespace pc::posix {

bool write_all(int fd, std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written =
            retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        // Zero also ends the loop: with no progress the same bytes would be offered forever.
        if (written <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

bool write_all(int fd, const void *data, std::size_t size)
{
    return write_all(fd, std::span(static_cast<const std::byte *>(data), size));
}

}  // namespace pc::posix
