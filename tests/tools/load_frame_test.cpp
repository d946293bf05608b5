/*
 * Checks the frame format from both sides: build_frame and unit_checksum against bytes written out
 * by hand, and FrameReader against streams that are good, damaged, cut short or too long. Small
 * helpers make those streams by building a good one and then adding a lead byte, changing one byte
 * or cutting the tail. Most of the reader's behaviour is pinned by one table of streams, run as a
 * parameterized test that feeds a stream whole and compares the verdict's kind and exact text.
 */
#include "tools/load_frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace unitsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes with_lead(Bytes frame)
{
    frame.insert(frame.begin(), lead_byte);
    return frame;
}

// The five bytes that open a frame: the marker, then both addresses with the high byte first. The
// addresses are not checked, so it can also make headers that the reader has to refuse.
Bytes header(std::uint16_t load, std::uint16_t end)
{
    return {frame_marker, static_cast<std::uint8_t>(load >> 8),
            static_cast<std::uint8_t>(load & 0xFF), static_cast<std::uint8_t>(end >> 8),
            static_cast<std::uint8_t>(end & 0xFF)};
}

Bytes cut(Bytes bytes, std::size_t keep)
{
    bytes.resize(keep);
    return bytes;
}

// Index counts from the start of the stream, lead byte included: in abc_stream 0 is the lead byte,
// 1 the opening marker, 6 to 8 the image, 9 the closing marker, 10 and 11 the checksum. An index
// past the end throws.
Bytes changed(Bytes bytes, std::size_t index, std::uint8_t value)
{
    bytes.at(index) = value;
    return bytes;
}

TEST(UnitChecksum, FollowsTheFrameDefinition)
{
    struct Case {
        Bytes image;
        std::uint16_t expected;
    };
    // A byte before the last is added to both halves, and the low half's carry goes into the high
    // one. For "abc", 0x61 gives 0x6161 and 0x62 gives 0xC3C3; the last byte, 0x63, makes the low
    // half 0x126, of which 0x26 stays: 0xC326.
    const Case cases[] = {
        {{0x41}, 0x0041},
        {text_bytes("abc"), 0xC326},   // the last byte goes into the low half only
        {{0xFF, 0x01, 0x00}, 0x0100},  // the low carry reaches the high half
        {{0xFF, 0xFF}, 0xFFFE},        // the last byte's own carry is dropped
        {{0xFF}, 0x00FF},
        {{0x01, 0x02}, 0x0103},
    };
    for (const Case &c : cases)
        EXPECT_EQ(unit_checksum(c.image), c.expected) << ::testing::PrintToString(c.image);
}

TEST(BuildFrame, LaysOutMarkersAddressesImageAndChecksum)
{
    EXPECT_EQ(build_frame(Bytes{0x41}),
              (Bytes{0xE6, 0x20, 0x00, 0x20, 0x00, 0x41, 0xE6, 0x00, 0x41}));
    EXPECT_EQ(build_frame(text_bytes("abc")),
              (Bytes{0xE6, 0x20, 0x00, 0x20, 0x02, 0x61, 0x62, 0x63, 0xE6, 0xC3, 0x26}));
}

TEST(BuildFrame, LargestImageEndsAtTheLastAddressOfTheWindow)
{
    // The window 0x2000..0xF7F7 holds 0xF7F7 - 0x2000 + 1 = 55288 bytes, so one byte more would
    // need an end address outside it.
    const Bytes frame = build_frame(Bytes(55288, 0x5A));
    EXPECT_EQ(cut(frame, 5), (Bytes{0xE6, 0x20, 0x00, 0xF7, 0xF7}));
    FrameReader reader;
    reader.take(with_lead(frame));
    EXPECT_EQ(reader.verdict().kind, VerdictKind::verified);
}

TEST(FrameReader, KeepsTheFieldsOfAGoodFrame)
{
    FrameReader reader;
    reader.take(with_lead(build_frame(text_bytes("abc"))));
    EXPECT_EQ(reader.stage(), FrameStage::complete);
    EXPECT_EQ(reader.lead(), lead_byte);
    EXPECT_EQ(reader.load_address(), 0x2000);
    EXPECT_EQ(reader.end_address(), 0x2002);
    // The end address is that of the last image byte, so the length is 0x2002 - 0x2000 + 1 = 3.
    // The frame adds 8 bytes around the image and leaves out the lead byte, hence 11 below.
    EXPECT_EQ(reader.image_length(), 3u);
    EXPECT_EQ(reader.image(), text_bytes("abc"));
    EXPECT_EQ(reader.checksum_received(), 0xC326);
    EXPECT_EQ(reader.checksum_computed(), 0xC326);
    EXPECT_EQ(reader.frame_bytes(), 11u);
}

struct VerdictCase {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters,
    // digits and underscores.
    const char *name;
    Bytes stream;  // everything that came over the line, the lead byte included
    VerdictKind kind;
    std::string text;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside VerdictCase. It
// makes a failure show the case's name, not a dump of the object.
void PrintTo(const VerdictCase &c, std::ostream *out) { *out << c.name; }

class FrameVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(FrameVerdict, MatchesWhatCameOverTheLine)
{
    FrameReader reader;
    reader.take(GetParam().stream);
    const Verdict verdict = reader.verdict();
    EXPECT_EQ(verdict.kind, GetParam().kind);
    EXPECT_EQ(verdict.text, GetParam().text);
}

// Must stay above verdict_cases: objects in one source file are initialized in the order of their
// definitions, and the table copies from this one.
const Bytes abc_stream = with_lead(build_frame(text_bytes("abc")));

// Builds a stream by hand for a load address of the caller's choice. The image must not be empty:
// with size 0 the end address would fall one below the load address.
Bytes frame_at(std::uint16_t load, const Bytes &image)
{
    Bytes frame = header(load, static_cast<std::uint16_t>(load + image.size() - 1));
    frame.insert(frame.end(), image.begin(), image.end());
    frame.push_back(frame_marker);
    const std::uint16_t sum = unit_checksum(image);
    frame.push_back(static_cast<std::uint8_t>(sum >> 8));
    frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    return with_lead(frame);
}

// Byte counts in the partial texts leave out the lead byte: 7 bytes of abc_stream read as 6 of 11.
// Until the five header bytes are in, the length is unknown and the text gives the minimum, 9,
// which is a one-byte image plus 8. A header spanning the whole window gives 55288 + 8 = 55296.
const VerdictCase verdict_cases[] = {
    {"good_frame", abc_stream, VerdictKind::verified, "frame verified"},
    {"one_byte_frame", with_lead(build_frame(Bytes{0x41})), VerdictKind::verified,
     "frame verified"},
    {"other_load_address_inside_the_window", frame_at(0x3000, {1, 2, 3}), VerdictKind::verified,
     "frame verified"},
    {"image_holding_markers", with_lead(build_frame(Bytes{0xE6, 0x00, 0xE6})),
     VerdictKind::verified, "frame verified"},
    {"corrupted_checksum", changed(abc_stream, 11, 0x27), VerdictKind::failed,
     "FAILED (checksum received 0xC327, computed 0xC326)"},
    {"corrupted_image_byte", changed(abc_stream, 7, 0x00), VerdictKind::failed,
     "FAILED (checksum received 0xC326, computed 0x61C4)"},
    {"wrong_lead_byte", changed(abc_stream, 0, 0x41), VerdictKind::failed,
     "FAILED (lead byte 0x41, expected 0x00)"},
    {"wrong_opening_marker", changed(abc_stream, 1, 0xE7), VerdictKind::failed,
     "FAILED (opening marker 0xE7, expected 0xE6)"},
    {"wrong_closing_marker", changed(abc_stream, 9, 0x00), VerdictKind::failed,
     "FAILED (closing marker 0x00, expected 0xE6)"},
    {"load_address_below_the_window", with_lead(header(0x1FFF, 0x2000)), VerdictKind::failed,
     "FAILED (load address 0x1FFF outside the window 0x2000..0xF7F7)"},
    {"load_address_above_the_window", with_lead(header(0xF7F8, 0xF7F8)), VerdictKind::failed,
     "FAILED (load address 0xF7F8 outside the window 0x2000..0xF7F7)"},
    {"end_address_above_the_window", with_lead(header(0x2000, 0xF7F8)), VerdictKind::failed,
     "FAILED (end address 0xF7F8 outside the window 0x2000..0xF7F7)"},
    {"end_address_below_the_load_address", with_lead(header(0x3000, 0x2FFF)), VerdictKind::failed,
     "FAILED (end address 0x2FFF below the load address 0x3000)"},
    {"byte_after_the_frame",
     [] {
         Bytes s = abc_stream;
         s.push_back(0);
         return s;
     }(),
     VerdictKind::failed, "FAILED (1 byte after the frame)"},
    {"nothing", {}, VerdictKind::nothing_received, "nothing received"},
    {"lead_byte_only", {0x00}, VerdictKind::partial, "partial frame (0 of at least 9 bytes)"},
    {"cut_in_the_header", cut(abc_stream, 3), VerdictKind::partial,
     "partial frame (2 of at least 9 bytes)"},
    {"cut_in_the_image", cut(abc_stream, 7), VerdictKind::partial, "partial frame (6 of 11 bytes)"},
    {"cut_before_the_last_checksum_byte", cut(abc_stream, 11), VerdictKind::partial,
     "partial frame (10 of 11 bytes)"},
    {"whole_window_header_only", with_lead(header(0x2000, 0xF7F7)), VerdictKind::partial,
     "partial frame (5 of 55296 bytes)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FrameVerdict, ::testing::ValuesIn(verdict_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FrameReader, StopsReadingTheFrameAtARejectedHeader)
{
    // The load address lies below the window, so the header is refused once complete. The six
    // bytes that follow must be counted as after the frame and none stored as image.
    Bytes stream = with_lead(header(0x1000, 0x1002));
    stream.insert(stream.end(), {1, 2, 3, 0xE6, 0, 6});
    FrameReader reader;
    reader.take(stream);
    EXPECT_EQ(reader.stage(), FrameStage::rejected);
    EXPECT_TRUE(reader.image().empty());
    EXPECT_EQ(reader.bytes_after_frame(), 6u);
}

}  // namespace
}  // namespace unitsim
