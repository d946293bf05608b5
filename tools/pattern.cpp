/*
 * Appends freshly shuffled 256-byte blocks until the count is reached. One generator lives across
 * the blocks, so each shuffle continues its number sequence instead of repeating the first block.
 */
#include "tools/pattern.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <utility>

namespace unitsim {

namespace {

constexpr std::uint32_t pattern_seed = 4800;
constexpr std::size_t block_size = 256;

std::array<std::uint8_t, block_size> shuffled_block(std::mt19937 &generator)
{
    std::array<std::uint8_t, block_size> block;
    std::iota(block.begin(), block.end(), std::uint8_t{0});
    for (std::size_t index = block_size - 1; index > 0; --index) {
        // The standard fixes the output of mt19937 but not the mapping of
        // std::uniform_int_distribution, so the plain modulo keeps the bytes equal across
        // libraries.
        const std::size_t other = generator() % (index + 1);
        std::swap(block[index], block[other]);
    }
    return block;
}

}  // namespace

std::vector<std::uint8_t> make_pattern(std::size_t count)
{
    std::mt19937 generator(pattern_seed);
    std::vector<std::uint8_t> pattern;
    pattern.reserve(count);
    while (pattern.size() < count) {
        const auto block = shuffled_block(generator);
        // For 300 bytes the passes take 256, then 44.
        const std::size_t wanted = std::min(block_size, count - pattern.size());
        pattern.insert(pattern.end(), block.begin(), block.begin() + wanted);
    }
    return pattern;
}

}  // namespace unitsim
