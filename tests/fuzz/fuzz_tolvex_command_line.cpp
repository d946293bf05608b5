// The sender's ParseCommandLine under any arguments: 1 exactly for one non-empty name that
// fits the buffer, which then holds it; the buffer is written only within its size and only
// with a name that fits; no argument is changed.

#include <cstdint>

#include "command_line_input.h"
#include "fuzz_support.h"
#include "tolvex/tolvex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::CommandLine line({data, size}, fNameSize);
    fuzz::NameBuffer fName(fNameSize);
    const bool one_argument = line.argc() == 2;
    const bool fits = one_argument && line.argument(1).size() < fNameSize;

    const uint8_t accepted = ParseCommandLine(line.argc(), line.argv(), fName.data());

    FUZZ_CHECK(accepted == 0 || accepted == 1);
    FUZZ_CHECK(accepted == (fits && !line.argument(1).empty() ? 1 : 0));
    FUZZ_CHECK(fits ? fName.holds(line.argument(1)) : fName.untouched());
    FUZZ_CHECK(line.unchanged());
    return 0;
}
