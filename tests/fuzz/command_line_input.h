#pragma once
// Turns a fuzz input into an argument vector for a ParseCommandLine, and holds the name buffer
// the way a program does: exactly its size on the heap, so that AddressSanitizer sees a write
// past its end, and filled with a pattern, so that a write where none belongs shows.
//
// Input: one control byte, then the arguments separated by zero bytes. The control byte's
// bits 0-1: how many arguments after the program name are passed (0 to 3); bits 2-3: which of
// them (1 to 3, 0 for none) is lengthened with 'x' to near the buffer's size; bits 4-5 how
// near: 0 leaves a byte to spare, 1 fills the buffer exactly with the zero, 2 and 3 leave no
// room for the zero.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace fuzz {

class CommandLine {
public:
    CommandLine(std::span<const uint8_t> input, size_t name_size)
    {
        uint8_t control = input.empty() ? 0 : input[0];
        std::string_view rest(reinterpret_cast<const char *>(input.data()), input.size());
        rest.remove_prefix(input.empty() ? 0 : 1);
        m_arguments.push_back("program");
        const size_t count = control & 0x03;
        for (size_t i = 0; i < count; ++i) {
            size_t end = std::min(rest.find('\0'), rest.size());
            m_arguments.emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(rest.size(), end + 1));
        }
        const size_t stretched = (control >> 2) & 0x03;
        const size_t length = name_size - 2 + std::min<size_t>((control >> 4) & 0x03, 2);
        if (stretched != 0 && stretched <= count && m_arguments[stretched].size() < length)
            m_arguments[stretched].resize(length, 'x');
        for (std::string &argument : m_arguments)
            m_pointers.push_back(argument.data());
        m_pointers.push_back(nullptr);
    }

    int argc() const { return static_cast<int>(m_arguments.size()); }
    char **argv() { return m_pointers.data(); }
    const std::string &argument(size_t index) const { return m_arguments.at(index); }
    // The arguments as given, to check that the parser changed none of them.
    bool unchanged() const
    {
        for (size_t i = 0; i < m_arguments.size(); ++i) {
            if (std::strcmp(m_pointers[i], m_arguments[i].c_str()) != 0 ||
                m_pointers[i] != m_arguments[i].data())
                return false;
        }
        return true;
    }

private:
    std::vector<std::string> m_arguments;
    std::vector<char *> m_pointers;
};

// The caller's name buffer, every byte preset to `fill`.
class NameBuffer {
public:
    static constexpr char fill = '\x5A';
    explicit NameBuffer(size_t size) : m_bytes(new char[size]), m_size(size)
    {
        std::memset(m_bytes.get(), fill, size);
    }
    char *data() { return m_bytes.get(); }
    bool untouched() const
    {
        for (size_t i = 0; i < m_size; ++i) {
            if (m_bytes[i] != fill)
                return false;
        }
        return true;
    }
    // Holds `name` and its zero, the bytes after them as they were.
    bool holds(const std::string &name) const
    {
        if (name.size() >= m_size || std::memcmp(m_bytes.get(), name.c_str(), name.size() + 1))
            return false;
        for (size_t i = name.size() + 1; i < m_size; ++i) {
            if (m_bytes[i] != fill)
                return false;
        }
        return true;
    }

private:
    std::unique_ptr<char[]> m_bytes;
    size_t m_size;
};

}  // namespace fuzz
