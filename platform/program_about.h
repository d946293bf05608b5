#pragma once
// What a program tells the virtual PC's start-up about itself, for --help. Each program
// defines program_about. The texts are English and plain ASCII, marked N_() for the message
// catalogue; the start-up shows them in the user's language.

#ifndef N_
#define N_(text) text
#endif

// The status the start-up ends with when the virtual PC cannot start; the programs' table of
// statuses (common/status.h) lists it and is checked against it.
#define PC_START_FAILED_STATUS 10

// One exit status a program can end with.
struct ProgramStatus {
    const char *number;   // as shown: "4", "128+N"
    const char *meaning;  // one line, lower case; the start-up wraps it
};

struct ProgramAbout {
    const char *name;               // the program's name, as --version shows it
    const char *description;        // what it does and its command line
    const char *keys;               // the keys while it runs
    const ProgramStatus *statuses;  // its exit statuses, ended by a row of null pointers
};

extern const ProgramAbout program_about;
