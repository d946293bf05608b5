// Writes the sample load image: the first 300 bytes of the device pattern, so it holds every
// byte value (0xE6 and 0xFF among them) and is the same wherever it is made.

#include <cstdio>

#include "tools/files.h"
#include "tools/pattern.h"

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fputs("usage: make_sample FILE\n", stderr);
        return 2;
    }
    const auto written = unitsim::write_whole_file(argv[1], unitsim::make_pattern(300));
    if (!written.ok()) {
        std::fprintf(stderr, "make_sample: %s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
