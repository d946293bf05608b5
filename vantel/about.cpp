// What vantel tells the start-up about itself, for --help.

#include "common/help_texts.h"
#include "platform/program_about.h"

// The values fill the members in order of declaration. The port, speed and capture limit in the
// text repeat COM, Speed and bufSpace in vantel.cpp; change them together.
const ProgramAbout program_about = {
    "vantel",
    N_("vantel is a receiving terminal on COM2 at 4800 baud, 8N1: it shows the bytes\n"
       "that arrive as hexadecimal, sixteen to a line (-d), captures up to 60000 of\n"
       "them into FILE, or both, and sends the keys you type to the line.\n"
       "\n"
       "Usage: vantel [-d] [FILE]   (at least one of the two)\n"
       "       vantel --help | --version\n"),
    Help_TerminalKeys,
    Help_TerminalStatuses,
};
