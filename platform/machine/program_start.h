#pragma once
// What a DOS program gets as its arguments.

#include <vector>

namespace pc {

// The program's path first, then every argument but the empty ones (an empty pair of quotes
// yields no argument under DOS, so an empty argument from the shell is dropped), then nullptr.
std::vector<char *> dos_arguments(int argc, char **argv);

}  // namespace pc
