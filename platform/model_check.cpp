#include "platform/model_check.h"

#include <cstdio>
#include <cstdlib>

namespace pc {

void model_check_failed(const char *rule, const std::source_location &where)
{
    std::fprintf(stderr, "%s:%u: %s: model rule broken: %s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name(), rule);
    std::abort();
}

}  // namespace pc
