#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace unitsim {

// The device's test pattern, the same on every machine: the bytes come in blocks of 256, each
// block a permutation of all values 0x00..0xFF, so any 256 bytes from the start hold every value
// once. Each block is a Fisher-Yates shuffle of 0..255 driven by std::mt19937 seeded with 4800
// (one generator for the whole pattern; position i of the shuffle swaps with generator() % (i+1),
// i running down from 255 to 1). The last block is cut to the count asked for.
std::vector<std::uint8_t> make_pattern(std::size_t count);

}  // namespace unitsim
