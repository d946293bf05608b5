#pragma once
// The receiving terminals' command line: an output mode letter and the output file's name.

#include <climits>
#include <cstdint>

// Room for any path the host allows; a longer argument is a bad command line rather than a
// name silently cut short (which would open another file).
#define FNAME_SIZE PATH_MAX

// 'D' show the received bytes, 'F' write them to fName, 'A' both, 0 for a bad command line.
char ParseCommandLine(int16_t argc, char *argv[], char *fName);
void Usage();
