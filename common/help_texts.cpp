/*
 * Holds the --help texts as constant strings, each built from adjacent literals that the compiler
 * joins into one. A program shows them by pointing its ProgramAbout record at them, as merlak
 * does, so an edit here reaches each program that does. Rows 10 and 128+N have no macro in
 * common/status.h; a second SIGINT (signal 2), for example, ends with 130.
 */
#include "common/help_texts.h"

#include "platform/program_about.h"

// The numbers are those of common/status.h.
const char Help_Statuses[] =
    N_("  0      done: the frame was sent; a terminal's run ended by Esc, by a break\n"
       "         request or with its 60000th byte; --help or --version answered\n"
       "  1      the machine has no serial port at all\n"
       "  2      the capture could not be written to its file in full\n"
       "  3      bytes of the load frame could not be sent\n"
       "  4      a file cannot be opened or read (missing, a directory, unreadable,\n"
       "         shorter than its length)\n"
       "  5      the image's size is refused (empty, or too big for the unit's memory)\n"
       "  6      the serial port cannot be opened\n"
       "  7      bad command line: the usage text was shown\n"
       "  8      no memory for the program's buffer\n"
       "  9      the transfer was aborted by Esc or by a break request\n"
       "  10     the virtual PC could not start\n"
       "  128+N  a second break request (signal N) ended the program at once\n");

// Names no program or file, so that a terminal can use it unchanged beside its own description.
const char Help_TerminalKeys[] =
    N_("  Esc        ends the run and writes the capture\n"
       "  Enter      starts a new display line; nothing is sent\n"
       "  other keys are sent to the device; they are not shown\n"
       "  Ctrl-C     ends the run as Esc does; a second one ends the program at once\n");
