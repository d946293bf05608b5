#pragma once
// The programs' exit statuses: one table for the three, so that a number means the same thing
// whichever program ends with it. Every failure has its own number; a run that did its work, or
// that the user ended (a terminal's Esc, its full capture, a break request), ends with 0.
// The virtual PC's start-up adds 10 (it could not start) and 128 + N (a second break request,
// signal N, ended the program at once); README.md and the manual pages carry the whole table.

#define STATUS_OK 0
#define STATUS_NO_PORTS 1      // the machine has no serial port at all
#define STATUS_WRITE_FAILED 2  // the capture could not be written to its file in full
#define STATUS_SEND_FAILED 3   // bytes of the load frame could not be sent
#define STATUS_FILE_FAILED 4   // a file could not be opened or read (missing, a directory, short)
#define STATUS_FILE_SIZE 5     // the file's size is refused (empty, too big)
#define STATUS_PORT_FAILED 6   // the serial port could not be opened
#define STATUS_USAGE 7         // bad command line: the usage text was shown
#define STATUS_NO_MEMORY 8     // the program's buffer could not be had
#define STATUS_ABORTED 9       // the transfer was aborted by Esc or a break request
