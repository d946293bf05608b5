/*
 * Writes each message to standard error as one line, calling the neighbour first if one is set.
 */
#include "platform/host/process/report.h"

#include <unistd.h>

#include "platform/posix/system_call.h"

namespace pc::host {
namespace {

ReportNeighbour *g_neighbour = nullptr;

}  // namespace

void report(std::string_view message)
{
    std::string text(message);
    // On a raw terminal a bare newline would keep the column.
    text += isatty(STDERR_FILENO) == 1 ? "\r\n" : "\n";
    if (g_neighbour)
        g_neighbour->before_report();
    posix::write_all(STDERR_FILENO, text.data(), text.size());  // else nowhere to say it
}

// Not owned: set null before the neighbour is destroyed.
void set_report_neighbour(ReportNeighbour *neighbour) { g_neighbour = neighbour; }

}  // namespace pc::host
