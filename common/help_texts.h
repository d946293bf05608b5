#pragma once
// The --help texts the programs share: the table of exit statuses and the terminals' keys.
// English and plain ASCII; the virtual PC's start-up shows them in the user's language.

extern const char Help_Statuses[];
extern const char Help_TerminalKeys[];
