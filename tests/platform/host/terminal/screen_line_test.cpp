// The screen's row as the console keeps it: cells drawn over by carriage return and
// backspace, a bell that draws nothing, a line feed that starts an empty row.

#include <string>

#include <gtest/gtest.h>

#include "platform/host/terminal/screen_line.h"

namespace {

using pc::host::ScreenLine;

ScreenLine row_of(const std::string &bytes)
{
    ScreenLine row;
    for (char c : bytes)
        row.take(static_cast<uint8_t>(c));
    return row;
}

std::string cells_of(const ScreenLine &row)
{
    return std::string(row.cells().begin(), row.cells().end());
}

struct RowCase {
    std::string written;
    std::string cells;
    size_t cursor;
};

TEST(ScreenLine, KeepsTheRowAsTheScreenShowsIt)
{
    const RowCase cases[] = {
        {"", "", 0},
        {"41 42 ", "41 42 ", 6},
        {"\r0%\r1%\r99%", "99%", 3},
        {"\r100%\rO.K.", "O.K.", 4},
        {"\r100%\rOK", "OK0%", 2},
        {"abc\b", "abc", 2},
        {"abc\b\bX", "aXc", 2},
        {"\b\bab", "ab", 2},
        {"a\ab\a", "ab", 2},
        {"first\r\nsecond", "second", 6},
        {"row\n", "", 0},
        {"\x1b[2J\x9b", "\x1b[2J\x9b", 5},
    };
    for (const auto &c : cases) {
        const ScreenLine row = row_of(c.written);
        EXPECT_EQ(cells_of(row), c.cells) << c.written;
        EXPECT_EQ(row.cursor(), c.cursor) << c.written;
        EXPECT_EQ(row.empty(), c.cells.empty()) << c.written;
    }
}

TEST(ScreenLine, DropsCellsFromItsStart)
{
    ScreenLine row = row_of("abcdefgh\rab");
    row.drop_front(4);
    EXPECT_EQ(cells_of(row), "efgh");
    EXPECT_EQ(row.cursor(), 0u) << "the cursor was in the cells dropped";

    row = row_of("abcdefgh");
    row.drop_front(3);
    EXPECT_EQ(cells_of(row), "defgh");
    EXPECT_EQ(row.cursor(), 5u);
    row.drop_front(100);
    EXPECT_TRUE(row.empty());
    EXPECT_EQ(row.cursor(), 0u);
}

}  // namespace
