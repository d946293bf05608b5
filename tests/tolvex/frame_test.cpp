// The sender's load frame: checksum, header and trailer, and the command-line parser.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvex/tolvex.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The checksum as 16-bit pair arithmetic: every byte but the last adds byte * 0x0101, the last
// adds into the low byte only, its carry dropped.
uint16_t reference_checksum(const Bytes &image)
{
    // Works out the expected sum independently of C_Summ. For 61 62 63 the pair goes 0x6161, then
    // 0xC3C3; the last byte gives 0xC3 + 0x63 = 0x126, of which 0x26 stays, so the result is
    // 0xC326. The image must not be empty, since back() needs a last byte.
    uint16_t pair = 0;
    for (size_t i = 0; i + 1 < image.size(); ++i)
        pair = static_cast<uint16_t>(pair + image[i] * 0x0101);
    const uint8_t low = static_cast<uint8_t>(pair + image.back());
    return static_cast<uint16_t>((pair & 0xFF00) | low);
}

// Five header bytes before the image and three trailer bytes after it make up the 8. The image has
// to be copied before PutTrailer, which gets only the frame and the size and must find the bytes
// to sum in place.
Bytes build_frame(const Bytes &image)
{
    Bytes frame(image.size() + 8, 0);
    PutHeader(frame.data(), static_cast<uint32_t>(image.size()));
    std::copy(image.begin(), image.end(), frame.begin() + 5);
    PutTrailer(frame.data(), static_cast<uint32_t>(image.size()));
    return frame;
}

struct ChecksumCase {
    const char *name;
    Bytes image;
    uint16_t expected;
};

TEST(Checksum, MatchesTheLoadFormat)
{
    // The carry case adds 0xFFFF and 0x0101, which wraps to 0x0100. In the last-byte case 0xFF +
    // 0xFF leaves 0xFE in the low byte while the high byte stays 0xFF.
    const ChecksumCase cases[] = {
        {"one byte lands in the low byte only", {0x41}, 0x0041},
        {"the last byte is not doubled into the high byte", {0x61, 0x62, 0x63}, 0xC326},
        {"a carry out of the low byte reaches the high byte", {0xFF, 0x01, 0x00}, 0x0100},
        {"the last byte's own carry is dropped", {0xFF, 0xFF}, 0xFFFE},
        {"zeros sum to zero", {0x00, 0x00, 0x00}, 0x0000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(C_Summ(c.image.data(), static_cast<uint32_t>(c.image.size())), c.expected)
            << c.name;
}

TEST(Checksum, AgreesWithPairArithmeticOverAFullWindow)
{
    Bytes image(55288);
    // An odd step takes the bytes through all 256 values before they repeat, and over this length
    // the 16-bit sum wraps many times.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(C_Summ(image.data(), static_cast<uint32_t>(image.size())), reference_checksum(image));
}

struct FrameCase {
    const char *name;
    Bytes image;
    Bytes expected;
};

TEST(LoadFrame, WrapsTheImageInHeaderMarkerAndChecksum)
{
    // Header bytes 3 and 4, high byte first, are 0x2000 plus the image size less one: one byte
    // gives 0x2000, three give 0x2002. The checksum at the end is also high byte first.
    const FrameCase cases[] = {
        {"one byte", {0x41}, {0xE6, 0x20, 0x00, 0x20, 0x00, 0x41, 0xE6, 0x00, 0x41}},
        {"abc",
         {0x61, 0x62, 0x63},
         {0xE6, 0x20, 0x00, 0x20, 0x02, 0x61, 0x62, 0x63, 0xE6, 0xC3, 0x26}},
        {"carry into the high byte",
         {0xFF, 0x01, 0x00},
         {0xE6, 0x20, 0x00, 0x20, 0x02, 0xFF, 0x01, 0x00, 0xE6, 0x01, 0x00}},
        {"last carry dropped",
         {0xFF, 0xFF},
         {0xE6, 0x20, 0x00, 0x20, 0x01, 0xFF, 0xFF, 0xE6, 0xFF, 0xFE}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(build_frame(c.image), c.expected) << c.name;
}

TEST(LoadFrame, LargestImageEndsOneBelowTheWindowLimit)
{
    Bytes image(55288, 0x5A);
    // End bytes that differ from the filler make an image shifted or cut by one byte fail the
    // comparison.
    image.front() = 0x01;
    image.back() = 0xFE;
    const Bytes frame = build_frame(image);

    ASSERT_EQ(frame.size(), 55296u);
    // 55288 is 0xD7F8, and 0x2000 + 0xD7F8 - 1 gives the 0xF7F7 expected here.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0xE6, 0x20, 0x00, 0xF7, 0xF7}));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), frame.begin() + 5));
    const uint16_t sum = reference_checksum(image);
    EXPECT_EQ(Bytes(frame.end() - 3, frame.end()),
              (Bytes{0xE6, static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)}));
}

struct CommandLineCase {
    const char *name;
    std::vector<std::string> arguments;  // after the program name
    uint8_t expected;
};

TEST(ParseCommandLine, TakesExactlyOneNameThatFits)
{
    // One of the fNameSize bytes goes to the closing null.
    const std::string longest(fNameSize - 1, 'n');
    const CommandLineCase cases[] = {
        {"one name", {"image.bin"}, 1},
        {"a name with blanks is one argument", {"my image.bin"}, 1},
        {"no argument", {}, 0},
        {"two arguments", {"a.bin", "b.bin"}, 0},
        {"an empty argument", {""}, 0},
        {"the longest name that fits", {longest}, 1},
        {"a name one longer than fits", {longest + "n"}, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> storage{"tolvex.exe"};
        storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
        // The pointers lead into the strings of storage, so they are taken only once storage is
        // complete; adding to it later could move the strings.
        std::vector<char *> argv;
        for (auto &argument : storage)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // Zero-filled, so a refused command line that leaves the buffer alone reads back as an
        // empty name.
        std::vector<char> fName(fNameSize, 0);

        const uint8_t result =
            ParseCommandLine(static_cast<int>(storage.size()), argv.data(), fName.data());

        EXPECT_EQ(result, c.expected) << c.name;
        // A refused command line must leave no name behind. The size test comes first so that a
        // wrong result for a missing argument cannot index past the end of storage.
        const std::string copied = storage.size() == 2 && result ? storage[1] : "";
        EXPECT_EQ(std::string(fName.data()), copied) << c.name;
    }
}

}  // namespace
