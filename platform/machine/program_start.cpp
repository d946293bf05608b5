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

void end_program_run(Machine &machine)
{
    // Two characters at 1200 baud, with room to spare; a line that takes nothing ends it.
    constexpr auto drain_limit = std::chrono::milliseconds(50);
    flush_stdout();
    machine.drain_transmitters(drain_limit);
    machine.trace_program_end();
}

}  // namespace pc
