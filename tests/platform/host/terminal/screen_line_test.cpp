// The screen's row as the console keeps it: cells drawn over by carriage return and
// backspace, a bell that draws nothing, a line feed that starts an empty row; and which
// writes would leave it exactly as it is.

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

struct RedrawCase {
    std::string row;      // what the program wrote before
    std::string written;  // what it writes now
    bool as_it_is;
};

TEST(ScreenLine, TellsARedrawThatLeavesTheRowAsItIs)
{
    const RedrawCase cases[] = {
        {"\r45%", "\r45%", true},
        {"\r45%", "\r45%\r45%\r45%", true},
        {"\r45%", "", true},
        {"\r45%", "\r", false},          // the cursor moves to the first cell
        {"\r45%", "\r45", false},        // the cursor stops a cell early
        {"\r45%", "\r46%", false},       // a digit changes
        {"\r45%", "\r45%\r46%", false},  // changes in the end
        {"\r45%", "\r46%\r45%", false},  // changed and changed back: drawn meanwhile
        {"\r9%", "\r10%", false},        // longer
        {"\r100%", "\rOK", false},       // shorter: the cursor stops early
        {"\r100%\rOK", "\rOK", true},    // the row holds OK0%, the cursor after OK
        {"\r100%\rOK", "\rOK0%\rOK", true},
        {"\r45%", "\r45%\r\n", false},      // a line feed
        {"\r45%", "\r45%\a", false},        // a bell
        {"\r45%", "\r45%\b%", false},       // a backspace, though it draws the same
        {"\r\x1b[1m", "\r\x1b[1m", false},  // an escape, though drawn as a glyph
        {"\r\x7f", "\r\x7f", false},        // DEL
        {"\r\x01\x1a", "\r\x01\x1a", false},
        {"\r\x8e\xa9 45%", "\r\x8e\xa9 45%", true},  // code page 866 letters are glyphs
        {"45%", "5%", false},                        // drawn past the row's end
        {"abc\b", "c", false},                       // the cursor moves on
        {"abc\b", "\rab", true},
        {"", "\r", true},  // an empty row: the console writes it all the same
    };
    for (const auto &c : cases) {
        const ScreenLine row = row_of(c.row);
        const std::string &w = c.written;
        EXPECT_EQ(row.redraws_as_it_is({reinterpret_cast<const uint8_t *>(w.data()), w.size()}),
                  c.as_it_is)
            << "row " << c.row << ", written " << c.written;
        ScreenLine taken = row;
        for (char byte : w)
            taken.take(static_cast<uint8_t>(byte));
        if (c.as_it_is) {
            EXPECT_EQ(cells_of(taken), cells_of(row)) << c.written;
            EXPECT_EQ(taken.cursor(), row.cursor()) << c.written;
        }
    }
}

}  // namespace
