#pragma once
// The --help texts the programs share: each program's exit statuses, made from the table of
// common/status.h, and the terminals' keys. English and plain ASCII; the virtual PC's start-up
// shows them in the user's language.

#include "platform/program_about.h"

extern const ProgramStatus Help_SenderStatuses[];
extern const ProgramStatus Help_TerminalStatuses[];
extern const char Help_TerminalKeys[];
