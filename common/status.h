#pragma once
// The programs' exit statuses: one table for the three, so that a number means the same thing
// whichever program ends with it.

#define STATUS_OK 0
#define STATUS_NO_PORTS 1      // the machine has no serial port at all
#define STATUS_WRITE_FAILED 2  // the capture could not be written to its file in full
#define STATUS_SEND_FAILED 3   // bytes of the load frame could not be sent
#define STATUS_USAGE 7         // bad command line: the usage text was shown
