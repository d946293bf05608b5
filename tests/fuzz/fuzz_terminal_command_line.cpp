// The terminals' ParseCommandLine under any arguments: the mode is one of 0, 'D', 'F', 'A' and
// the one the rules give; the name buffer is written only within its size, holds the name
// exactly when the rules copy one and is left as it was otherwise; no argument is changed.

#include <cstdint>
#include <optional>
#include <string>

#include "command_line_input.h"
#include "fuzz_support.h"
#include "terminal/prs_coml.h"

namespace {

struct Expected {
    char mode;
    std::optional<std::string> copied;  // what fName holds afterwards, when it is written
};

bool names_display(const std::string &argument)
{
    return argument.size() >= 2 && (argument[1] == 'd' || argument[1] == 'D');
}

// A name is copied whole, then tested for being empty; one too long for the buffer is refused
// before anything is written.
Expected copy_name(const std::string &name, char mode_when_kept)
{
    if (name.size() >= FNAME_SIZE)
        return {0, std::nullopt};
    return {name.empty() ? '\0' : mode_when_kept, name};
}

Expected one_argument(const std::string &argument)
{
    if (argument.starts_with('-'))
        return {names_display(argument) ? 'D' : '\0', std::nullopt};
    return copy_name(argument, 'F');
}

Expected two_arguments(const std::string &first, const std::string &second)
{
    if (first.starts_with('-')) {
        if (!names_display(first))
            return {0, std::nullopt};
        return copy_name(second, 'A');
    }
    Expected named = copy_name(first, 'A');
    if (named.mode != 0 && !names_display(second))
        named.mode = 0;
    return named;
}

Expected expected_for(const fuzz::CommandLine &line)
{
    switch (line.argc()) {
    case 2: return one_argument(line.argument(1));
    case 3: return two_arguments(line.argument(1), line.argument(2));
    default: return {0, std::nullopt};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::CommandLine line({data, size}, FNAME_SIZE);
    fuzz::NameBuffer fName(FNAME_SIZE);
    const Expected expected = expected_for(line);

    const char mode =
        ParseCommandLine(static_cast<int16_t>(line.argc()), line.argv(), fName.data());

    FUZZ_CHECK(mode == 0 || mode == 'D' || mode == 'F' || mode == 'A');
    FUZZ_CHECK(mode == expected.mode);
    FUZZ_CHECK(expected.copied ? fName.holds(*expected.copied) : fName.untouched());
    FUZZ_CHECK(line.unchanged());
    return 0;
}
