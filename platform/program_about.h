#pragma once
// What a program tells the virtual PC's start-up about itself, for --help. Each program
// defines program_about. The texts are English and plain ASCII, marked N_() for the message
// catalogue; the start-up shows them in the user's language.

#ifndef N_
#define N_(text) text
#endif

struct ProgramAbout {
    const char *name;         // the program's name, as --version shows it
    const char *description;  // what it does and its command line
    const char *keys;         // the keys while it runs
    const char *statuses;     // its exit statuses
};

extern const ProgramAbout program_about;
