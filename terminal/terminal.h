#pragma once
// The receiving terminals' shared main loop. Each terminal supplies its settings and its
// display layout; the loop finds the port, captures, shows, forwards keys and writes the file.

#include <cstdint>

// Settings, defined by each terminal.
extern uint16_t COM;       // 1-based COM port number
extern int32_t Speed;      // baud rate
extern uint16_t bufSpace;  // capture buffer size in bytes

// Display layout, defined by each terminal.
void StartLayout();        // a new run: no byte shown yet
void ShowByte(uint8_t b);  // show one received byte
void EnterLayout();        // Enter was typed: a line break was written

// The terminal's main: parses the command line, runs the loop, writes the capture and leaves
// through exit() on every path.
[[noreturn]] void RunTerminal(int argc, char *argv[]);
