#include "platform/machine/program_start.h"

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

}  // namespace pc
