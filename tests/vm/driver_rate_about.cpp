// What vm_driver_rate tells the start-up about itself, for --help.

#include "platform/program_about.h"

// Pairs each exit status with its meaning, closed by a null pair that marks the end, and hands the
// table with the usage text to program_about.
const ProgramStatus driver_rate_statuses[] = {
    {"0", "every byte sent"},  {"1", "COM1 could not be opened"},
    {"2", "bad command line"}, {"3", "bytes not sent"},
    {nullptr, nullptr},
};

const ProgramAbout program_about = {
    "vm_driver_rate",
    "vm_driver_rate sends COUNT bytes on COM1 at the driver's 2000 baud (divisor 58), 8N1,\n"
    "then keeps the port open HOLD_MS more.\n"
    "\n"
    "Usage: vm_driver_rate COUNT HOLD_MS\n",
    "  none\n",
    driver_rate_statuses,
};
