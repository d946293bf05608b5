#include "platform/machine/program_start.h"

#include <chrono>

#include "platform/machine/console_stream.h"
#include "platform/machine/machine.h"

namespace pc {

std::vector<char *> dos_arguments(int argc, char **argv)
{
    std::vector<char *> arguments;
    for (int index = 0; index < argc; ++index) {
        if (index == 0 || argv[index][0] != '\0')
            arguments.push_back(argv[index]);
    }
    arguments.push_back(nullptr);
    return arguments;
}

std::vector<int> end_program_run(Machine &machine)
{
    // Two characters at 1200 baud take 17 ms; a line that pauses (a network server slowed by
    // load, a peer holding the flow) still gets its last bytes within a quarter of a second. A
    // line that takes nothing for that long ends the run without them.
    constexpr auto drain_limit = std::chrono::milliseconds(250);
    flush_stdout();
    std::vector<int> unsent = machine.drain_transmitters(drain_limit);
    machine.trace_program_end();
    return unsent;
}

}  // namespace pc
