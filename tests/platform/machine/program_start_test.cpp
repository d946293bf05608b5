// The DOS argument vector: path first, empty arguments dropped, a null pointer last.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine/program_start.h"

namespace {

// Checks pc::dos_arguments by building a writable argv from plain strings, passing it through and
// copying the result back into strings that can be compared. The pointers in argv point into the
// strings of args, so args must stay alive and unchanged until the view is filled.
std::vector<std::string> dos_view(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    std::vector<char *> dos = pc::dos_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(dos.back(), nullptr);
    std::vector<std::string> view;
    // Stops before the closing null pointer, from which no std::string may be built.
    for (size_t i = 0; i + 1 < dos.size(); ++i)
        view.push_back(dos[i]);
    return view;
}

TEST(DosArguments, EmptyArgumentsAreDroppedAndTheRestKeepTheirOrder)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"tolvex"}, {"tolvex"}},
        {{"tolvex", "a.bin", "2"}, {"tolvex", "a.bin", "2"}},
        {{"merlak", "", "1"}, {"merlak", "1"}},
        {{"merlak", "", ""}, {"merlak"}},
        {{"vantel", "x y", "", "z"}, {"vantel", "x y", "z"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dos_view(c.args), c.expected);
}

}  // namespace
