#pragma once
// Bytes in order, added at the back and taken from the front, that allocate nothing per byte:
// one buffer and the offset of the front in it. The offset returns to the start whenever the
// queue empties, and the bytes move back to the start once as many have been taken as are
// left (so each byte moves at most once per byte taken), so the buffer grows only while the
// queue holds more than ever before: it stays within a few times the most it ever held.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pc::host {

class ByteQueue {
public:
    ByteQueue() = default;
    // Room for `bytes` from the start, so that a queue that never holds more never allocates.
    explicit ByteQueue(size_t bytes) { m_bytes.reserve(bytes); }

    bool empty() const { return m_front == m_bytes.size(); }
    size_t size() const { return m_bytes.size() - m_front; }
    // The bytes in order, size() of them; valid until the queue next changes.
    const uint8_t *data() const { return m_bytes.data() + m_front; }
    uint8_t front() const { return m_bytes[m_front]; }
    size_t capacity() const { return m_bytes.capacity(); }

    void push_back(uint8_t byte)
    {
        make_room();
        m_bytes.push_back(byte);
    }
    void append(std::span<const uint8_t> bytes)
    {
        make_room();
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    }
    uint8_t take_front()
    {
        const uint8_t byte = front();
        drop_front(1);
        return byte;
    }
    // Takes `count` bytes from the front, all of them when there are fewer.
    void drop_front(size_t count)
    {
        m_front += count < size() ? count : size();
        if (empty())
            clear();
    }
    void clear()
    {
        m_bytes.clear();  // the buffer stays
        m_front = 0;
    }

private:
    // Once as many bytes have been taken as are left, the rest moves back to the start: the
    // buffer then never needs more than twice what the queue holds, and one addition.
    void make_room()
    {
        if (m_front == 0 || m_front < size())
            return;
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_front));
        m_front = 0;
    }

    std::vector<uint8_t> m_bytes;
    size_t m_front = 0;
};

}  // namespace pc::host
