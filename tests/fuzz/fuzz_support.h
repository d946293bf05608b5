#pragma once
// What the fuzz targets share: an invariant check that aborts (so libFuzzer keeps the input),
// a small deterministic generator that turns a few input bytes into chunk sizes and gaps, and
// a reader that takes an input apart into operations.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace fuzz {

[[noreturn]] inline void violated(const char *condition, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: invariant violated: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                      \
    ((condition) ? static_cast<void>(0) : ::fuzz::violated(#condition, __FILE__, __LINE__))

// xorshift32: the same seed gives the same splits, so every crash reproduces from its input.
class Splitter {
public:
    explicit Splitter(uint32_t seed) : m_state(seed | 1) {}

    uint32_t next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    // A number in [low, high].
    uint32_t between(uint32_t low, uint32_t high) { return low + next() % (high - low + 1); }

    // The next piece of `rest`, 1 to `longest` bytes (all of it when shorter); `rest` loses it.
    template <typename T>
    std::span<T> take(std::span<T> &rest, uint32_t longest)
    {
        size_t size = std::min<size_t>(rest.size(), between(1, longest));
        std::span<T> piece = rest.first(size);
        rest = rest.subspan(size);
        return piece;
    }

private:
    uint32_t m_state;
};

// The input's bytes one at a time; zeros once it is used up.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> input) : m_input(input) {}
    bool done() const { return m_input.empty(); }
    uint8_t byte()
    {
        if (m_input.empty())
            return 0;
        uint8_t value = m_input.front();
        m_input = m_input.subspan(1);
        return value;
    }
    std::span<const uint8_t> bytes(size_t most)
    {
        std::span<const uint8_t> piece = m_input.first(std::min(most, m_input.size()));
        m_input = m_input.subspan(piece.size());
        return piece;
    }

private:
    std::span<const uint8_t> m_input;
};

// The seed that the first bytes of an input give (and those bytes taken off it).
inline uint32_t take_seed(std::span<const uint8_t> &input, size_t bytes)
{
    uint32_t seed = 0;
    while (bytes-- > 0 && !input.empty()) {
        seed = seed << 8 | input.front();
        input = input.subspan(1);
    }
    return seed;
}

}  // namespace fuzz
