#pragma once
// --help and --version, answered by the start-up before the program runs, in the user's
// language.

#include <string>
#include <vector>

namespace pc::host {

// When the only argument is --help or --version, prints the answer on standard output and
// returns true. Anything else, ./--help among it, goes to the program.
bool answer_help_or_version(int argc, char **argv);

// The machine's port table as it stands now, one line per port: what is wired to it, where
// that came from and whether it can be had now, checked without opening anything. The one
// place the help asks the port configuration.
std::vector<std::string> describe_ports();

}  // namespace pc::host
