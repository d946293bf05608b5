#pragma once
// What a DOS program gets as its arguments, and the end of its run.

#include <vector>

namespace pc {

// The program's path first, then every argument but the empty ones (an empty pair of quotes
// yields no argument under DOS, so an empty argument from the shell is dropped), then nullptr.
std::vector<char *> dos_arguments(int argc, char **argv);

class Machine;

// The end of a program's run (its return from main or its exit()), while `machine` is still
// installed: what standard output holds goes out through the machine, then the UARTs send the
// bytes still in their registers, as a real UART goes on after the program, for at most a
// quarter of a second; then the line trace, if any, records the end and is written out.
// Returns the ports (0 for COM1) whose last bytes the line did not take in that time.
std::vector<int> end_program_run(Machine &machine);

}  // namespace pc
