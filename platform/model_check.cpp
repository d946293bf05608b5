/*
 * Names a broken rule on stderr, then aborts without returning.
 */
#include "platform/model_check.h"

#include <cstdio>
#include <cstdlib>

namespace pc {

void model_check_failed(const char *rule)
{
    std::fprintf(stderr, "model rule broken: %s\n", rule);
    std::abort();
}

}  // namespace pc
