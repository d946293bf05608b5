// What vm_driver_rate tells the start-up about itself, for --help.

#include "platform/program_about.h"

const ProgramAbout program_about = {
    "vm_driver_rate",
    "vm_driver_rate sends COUNT bytes on COM1 at the driver's 2000 baud (divisor 58), 8N1,\n"
    "then keeps the port open HOLD_MS more.\n"
    "\n"
    "Usage: vm_driver_rate COUNT HOLD_MS\n",
    "  none\n",
    "  0  every byte sent\n"
    "  1  COM1 could not be opened\n"
    "  2  bad command line\n"
    "  3  bytes not sent\n",
};
