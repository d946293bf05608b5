/*
 * Puts errno values into words through the standard library's generic category, alone or behind a
 * caller's prefix.
 */
#include "platform/posix/result.h"

#include <cerrno>
#include <system_error>

namespace pc {

std::string errno_text(int error) { return std::generic_category().message(error); }

Failure system_failure(std::string_view what)
{
    // Taken first, before building the strings below can change errno.
    const std::string reason = errno_text(errno);
    if (what.empty())
        return Failure{reason};
    return Failure{std::string(what) + ": " + reason};
}

}  // namespace pc
