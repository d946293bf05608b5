#pragma once
// The programs' exit statuses: one table for the three, so that a number means the same thing
// whichever program ends with it. Every failure has its own number; a run that did its work, or
// that the user ended (a terminal's Esc, its full capture, a break request), ends with 0. The
// last two rows are the virtual PC's start-up's: it could not start, or a second break request
// (signal N) ended the program at once, which the shell sees as 128 + N.
//
// This table is the only place a status is written down. The constants below, each program's
// --help (help_texts.cpp), the manual pages' EXIT STATUS lists and the README's table
// (doc/make_doc.cpp makes both) all come from it. A new status is one row here: its meaning
// gets its translation in po/*.po, and the README's table is pasted from `make_doc statuses`
// (the test doc_readme_statuses compares them).
//
// STATUS(name, number, suffix, programs, meaning, detail)
//   name      the constant is STATUS_<name>
//   number    the status; suffix follows it where it is shown ("+N": 128 plus the signal)
//   programs  the programs that can end with it: SENDER (tolvex), TERMINALS (merlak and
//             vantel) or ALL; --help and the manual page of each list only these
//   meaning   lower case, without a full stop, on one line (--help wraps it); marked for
//             translation
//   detail    what the manual page and the README add, whole sentences in English, or ""
#define STATUS_TABLE(STATUS)                                                                       \
    STATUS(OK, 0, "", ALL,                                                                         \
           N_("done: the frame was sent; a terminal's run ended by Esc, by a break request or "    \
              "with its 60000th byte; --help or --version answered"),                              \
           "")                                                                                     \
    STATUS(NO_PORTS, 1, "", ALL, N_("the machine has no serial port at all"), "")                  \
    STATUS(WRITE_FAILED, 2, "", TERMINALS,                                                         \
           N_("the capture could not be written to its file in full"),                             \
           "A full disk or a lost device, for instance; a message says so.")                       \
    STATUS(SEND_FAILED, 3, "", SENDER, N_("bytes of the load frame could not be sent"),            \
           "The line did not take them within the UART's transmit wait, and each was skipped "     \
           "with a high beep; instead of O.K. the run ends with a message giving their "           \
           "number.")                                                                              \
    STATUS(FILE_FAILED, 4, "", ALL,                                                                \
           N_("a file cannot be opened or read (missing, a directory, unreadable, shorter "        \
              "than its length)"),                                                                 \
           "The file is the image for tolvex, the capture file for the terminals.")                \
    STATUS(FILE_SIZE, 5, "", SENDER,                                                               \
           N_("the image's size is refused (empty, or too big for the unit's memory)"), "")        \
    STATUS(PORT_FAILED, 6, "", ALL, N_("the program's serial port cannot be opened"),              \
           "The port is COM1 for tolvex, COM2 for the terminals; the machine has another "         \
           "port, else the status is 1.")                                                          \
    STATUS(USAGE, 7, "", ALL, N_("bad command line: the usage text was shown"), "")                \
    STATUS(NO_MEMORY, 8, "", ALL, N_("no memory for the program's buffer"), "")                    \
    STATUS(ABORTED, 9, "", SENDER, N_("the transfer was aborted by Esc or by a break request"),    \
           "")                                                                                     \
    STATUS(START_FAILED, 10, "", ALL, N_("the virtual PC could not start"), "")                    \
    STATUS(SIGNALLED, 128, "+N", ALL,                                                              \
           N_("a second break request (signal N) ended the program at once"),                      \
           "The terminal and the line settings are put back all the same.")

#define STATUS_CONSTANT(name, number, suffix, programs, meaning, detail) STATUS_##name = number,
enum ExitStatus : int { STATUS_TABLE(STATUS_CONSTANT) };
#undef STATUS_CONSTANT

// The programs a row names, as bits.
#define STATUS_PROGRAMS_SENDER 1
#define STATUS_PROGRAMS_TERMINALS 2
#define STATUS_PROGRAMS_ALL (STATUS_PROGRAMS_SENDER | STATUS_PROGRAMS_TERMINALS)
