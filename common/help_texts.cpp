#include "common/help_texts.h"

#include "common/status.h"

// The start-up ends with the table's status when it cannot start.
static_assert(PC_START_FAILED_STATUS == STATUS_START_FAILED);

// A row of a program's list: the status as shown ("128+N") and its meaning.
#define STATUS_ROW(name, number, suffix, programs, meaning, detail) {#number suffix, meaning},
// The row when the program can end with the status, nothing otherwise.
#define SENDER_ROW_ALL(...) STATUS_ROW(__VA_ARGS__)
#define SENDER_ROW_SENDER(...) STATUS_ROW(__VA_ARGS__)
#define SENDER_ROW_TERMINALS(...)
#define TERMINAL_ROW_ALL(...) STATUS_ROW(__VA_ARGS__)
#define TERMINAL_ROW_SENDER(...)
#define TERMINAL_ROW_TERMINALS(...) STATUS_ROW(__VA_ARGS__)
#define SENDER_ROW(name, number, suffix, programs, ...)                                            \
    SENDER_ROW_##programs(name, number, suffix, programs, __VA_ARGS__)
#define TERMINAL_ROW(name, number, suffix, programs, ...)                                          \
    TERMINAL_ROW_##programs(name, number, suffix, programs, __VA_ARGS__)

const ProgramStatus Help_SenderStatuses[] = {STATUS_TABLE(SENDER_ROW){nullptr, nullptr}};
const ProgramStatus Help_TerminalStatuses[] = {STATUS_TABLE(TERMINAL_ROW){nullptr, nullptr}};

// Names no program or file, so that a terminal can use it unchanged beside its own description.
const char Help_TerminalKeys[] =
    N_("  Esc        ends the run and writes the capture\n"
       "  Enter      starts a new display line; nothing is sent\n"
       "  other keys are sent to the device; they are not shown\n"
       "  Ctrl-C     ends the run as Esc does; a second one ends the program at once\n");
