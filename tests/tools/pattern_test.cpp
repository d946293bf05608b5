/*
 * Checks that the generated test pattern is repeatable, made of shuffled 256-byte blocks, and
 * equal in its first 300 bytes to the stored sample image.
 */
#include "tools/pattern.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "tools/files.h"

namespace unitsim {
namespace {

bool holds_every_value_once(const std::vector<std::uint8_t> &block)
{
    // A set drops duplicates, so 256 distinct values among 256 bytes means that no value is
    // missing or repeated.
    return block.size() == 256 && std::set<std::uint8_t>(block.begin(), block.end()).size() == 256;
}

TEST(Pattern, EachBlockOf256IsAPermutationOfAllValues)
{
    const auto pattern = make_pattern(3 * 256);
    for (std::size_t start = 0; start < pattern.size(); start += 256)
        EXPECT_TRUE(
            holds_every_value_once({pattern.begin() + start, pattern.begin() + start + 256}))
            << start;
}

TEST(Pattern, IsTheSameOnEveryCallAndBlocksDiffer)
{
    const auto pattern = make_pattern(512);
    EXPECT_EQ(pattern, make_pattern(512));
    EXPECT_FALSE(std::equal(pattern.begin(), pattern.begin() + 256, pattern.begin() + 256));
    EXPECT_FALSE(std::is_sorted(pattern.begin(), pattern.begin() + 256));
}

TEST(Pattern, ShorterCountsArePrefixesOfLongerOnes)
{
    const auto longer = make_pattern(700);
    // The counts sit on both sides of the 256-byte block edge, where a generator working block by
    // block could go astray.
    for (const std::size_t count : {1u, 255u, 256u, 257u, 300u}) {
        const auto shorter = make_pattern(count);
        ASSERT_EQ(shorter.size(), count);
        EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin())) << count;
    }
}

TEST(SampleImage, IsThePatternsFirst300BytesWithMarkerAndAllOnesBytes)
{
    auto sample = read_whole_file(SAMPLE_IMAGE);
    ASSERT_TRUE(sample.ok()) << sample.error();
    EXPECT_EQ(sample.value(), make_pattern(300));
    // The first 256 bytes hold all values, so a 300-byte sample is bound to contain the marker
    // 0xE6 and 0xFF.
    EXPECT_NE(std::find(sample.value().begin(), sample.value().end(), 0xE6), sample.value().end());
    EXPECT_NE(std::find(sample.value().begin(), sample.value().end(), 0xFF), sample.value().end());
}

}  // namespace
}  // namespace unitsim
