/*
 * Gathers a descriptor's bytes in a poll and read loop whose timeout starts afresh with each
 * round, so it limits the silence and not the total time.
 */
#include "support/read_all.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace test_support {

std::string read_until_closed(int fd, int timeout_ms, bool *timed_out)
{
    std::string data;
    char chunk[65536];
    if (timed_out)
        *timed_out = false;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            // Zero from poll is the timeout; a negative result is an error and leaves the flag
            // false.
            if (timed_out)
                *timed_out = ready == 0;
            return data;
        }
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return data;
        data.append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace test_support
