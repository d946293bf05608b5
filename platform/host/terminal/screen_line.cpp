#include "platform/host/terminal/screen_line.h"

#include <algorithm>

#include "platform/posix/outside_text.h"

namespace pc::host {

void ScreenLine::take(uint8_t byte)
{
    switch (byte) {
    case '\n': clear(); return;
    case '\r': m_cursor = 0; return;
    case '\b':
        if (m_cursor > 0)
            --m_cursor;
        return;
    case '\a': return;
    default: break;
    }
    if (m_cursor < m_cells.size())
        m_cells[m_cursor] = byte;
    else
        m_cells.push_back(byte);
    ++m_cursor;
}

void ScreenLine::take(std::span<const uint8_t> bytes)
{
    for (uint8_t byte : bytes)
        take(byte);
}

bool ScreenLine::redraws_as_it_is(std::span<const uint8_t> bytes) const
{
    size_t cursor = m_cursor;
    for (uint8_t byte : bytes) {
        if (byte == '\r')
            cursor = 0;
        else if (posix::is_ascii_control(byte) || cursor >= m_cells.size() ||
                 m_cells[cursor] != byte)
            return false;
        else
            ++cursor;
    }
    return cursor == m_cursor;
}

void ScreenLine::clear()
{
    m_cells.clear();
    m_cursor = 0;
}

void ScreenLine::drop_front(size_t count)
{
    count = std::min(count, m_cells.size());
    m_cells.erase(m_cells.begin(), m_cells.begin() + static_cast<std::ptrdiff_t>(count));
    m_cursor -= std::min(count, m_cursor);
}

}  // namespace pc::host
