#pragma once
// The row the program is writing, as the screen shows it: the bytes since the last line feed,
// each in the cell it was drawn in, and the cell the cursor is in. A carriage return takes the
// cursor back to the first cell and a backspace one cell back, so what follows is drawn over
// what was there; a bell draws nothing. The console keeps it to show the row again below a
// message, to write a log's row as the screen finally showed it, and to leave out a redraw
// that would show the row exactly as it is.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pc::host {

class ScreenLine {
public:
    // Takes one byte the program wrote (code page 866); a line feed starts an empty row.
    void take(uint8_t byte);
    void take(std::span<const uint8_t> bytes);

    // True when `bytes` hold nothing but carriage returns and printable bytes each drawn over
    // the same byte, and leave the cursor where it is: taking them would change nothing.
    // Another control (line feed, backspace, bell, escape) or a cell drawn anew gives false.
    bool redraws_as_it_is(std::span<const uint8_t> bytes) const;

    // The row's bytes, one per cell, none of them a screen control.
    std::span<const uint8_t> cells() const { return m_cells; }
    size_t cursor() const { return m_cursor; }
    bool empty() const { return m_cells.empty(); }

    void clear();
    // Forgets the first `count` cells (rows scrolled out of what is kept).
    void drop_front(size_t count);

private:
    std::vector<uint8_t> m_cells;
    size_t m_cursor = 0;
};

}  // namespace pc::host
