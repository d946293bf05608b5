/*
 * Puts the system's text for errno after what failed.
 */
#include "result.h"

#include <cerrno>
#include <cstring>

namespace unitsim {

Failure system_failure(const std::string &what)
{
    return Failure{what + ": " + std::strerror(errno)};
}

}  // namespace unitsim
