#include "platform/host/process/report.h"

#include <unistd.h>

#include "platform/posix/system_call.h"

namespace pc::host {

void report(std::string_view message)
{
    std::string text(message);
    text += isatty(STDERR_FILENO) == 1 ? "\r\n" : "\n";
    posix::write_all(STDERR_FILENO, text.data(), text.size());  // else nowhere to say it
}

}  // namespace pc::host
