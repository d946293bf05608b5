/*
 * Checks the text that status_list builds from an array of statuses closed by an empty entry: a
 * number column, then the meaning, wrapped at spaces. The short tables are compared as whole text,
 * while the wrapping tests split the result with lines_of and look at each line.
 */
#include "platform/host/status_list.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pc::host::status_list;

// The characters of a UTF-8 line.
int characters(const std::string &line)
{
    // Continuation bytes have the form 10xxxxxx and are skipped, so "П" (0xD0 0x9F) counts once.
    int count = 0;
    for (unsigned char byte : line)
        count += (byte & 0xC0) != 0x80;
    return count;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line feeds and gives no empty line after the last one, so a missing final
    // line feed would go unnoticed here.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(StatusList, EachStatusHasItsNumberInAColumnOfItsOwn)
{
    const ProgramStatus statuses[] = {
        {"0", "done"}, {"10", "the virtual PC could not start"}, {"128+N", "a signal"}, {}};
    EXPECT_EQ(status_list(statuses), "  0      done\n"
                                     "  10     the virtual PC could not start\n"
                                     "  128+N  a signal\n");
}

TEST(StatusList, ALongMeaningWrapsUnderItselfWithinTheColumns)
{
    const std::string meaning =
        "done: the frame was sent; a terminal's run ended by Esc, by a break request or with "
        "its 60000th byte; --help or --version answered";
    const ProgramStatus statuses[] = {{"0", meaning.c_str()}, {}};
    const auto lines = lines_of(status_list(statuses));
    ASSERT_EQ(lines.size(), 2u);
    // This line is 76 characters wide; " request" would bring it to 84.
    EXPECT_EQ(lines[0], "  0      done: the frame was sent; a terminal's run ended by Esc, by a "
                        "break");
    EXPECT_EQ(lines[1], "         request or with its 60000th byte; --help or --version answered");
}

TEST(StatusList, CharactersAreCountedNotBytes)
{
    // Seven Cyrillic words of nine letters: 69 characters, 132 bytes, on one line of 78.
    std::string word;
    for (int i = 0; i < 9; ++i)
        word += "П";
    std::string meaning = word;
    for (int i = 1; i < 7; ++i)
        meaning += " " + word;
    const ProgramStatus statuses[] = {{"4", meaning.c_str()}, {}};
    const auto lines = lines_of(status_list(statuses));
    ASSERT_EQ(lines.size(), 1u);
    // 9 characters of indent and number column plus the 69 of the meaning.
    EXPECT_EQ(characters(lines[0]), 78);
    EXPECT_GT(lines[0].size(), 80u);
}

TEST(StatusList, NoLineIsWiderThanTheColumnsButAWordThatCannotFit)
{
    const std::string meaning = "a " + std::string(75, 'x') + " b c";
    const ProgramStatus statuses[] = {{"1", meaning.c_str()}, {}};
    const auto lines = lines_of(status_list(statuses, 40));
    // The 75-letter word is neither cut nor joined by its neighbours: "a" stays before it and "b
    // c" starts afresh.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  1      a");
    EXPECT_EQ(lines[1], "         " + std::string(75, 'x'));
    EXPECT_EQ(lines[2], "         b c");
}

TEST(StatusList, NoStatusesMakeNoLines)
{
    // The closing entry alone yields no text, not even a line feed.
    const ProgramStatus statuses[] = {{}};
    EXPECT_EQ(status_list(statuses), "");
}

}  // namespace
