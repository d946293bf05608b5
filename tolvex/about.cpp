// What tolvex tells the start-up about itself, for --help.

#include "common/help_texts.h"
#include "platform/program_about.h"

// Gathers the name, usage, keys and the shared sender statuses into one constant. The limit of
// 55288 bytes is MemoryEnd - Begin in tolvex.cpp, 0xF7F8 - 0x2000 = 63480 - 8192, so the text must
// change with them.
const ProgramAbout program_about = {
    "tolvex",
    N_("tolvex loads a program image into the processor unit: it wraps FILE in a load\n"
       "frame and sends it on COM1 at 4800 baud, 8N1, showing the share sent so far.\n"
       "\n"
       "Usage: tolvex FILE\n"
       "       tolvex --help | --version\n"
       "\n"
       "FILE holds 1 to 55288 bytes; the unit loads it at 0x2000. A file really named\n"
       "--help or --version is given as ./--help or ./--version.\n"),
    N_("  Esc        aborts the transfer\n"
       "  other keys sound a low tone; the transfer goes on\n"
       "  Ctrl-C     aborts as Esc does; a second one ends the program at once\n"),
    Help_SenderStatuses,
};
