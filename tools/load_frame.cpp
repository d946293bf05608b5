#include "tools/load_frame.h"

#include <cstdio>

namespace unitsim {

namespace {

constexpr std::size_t address_byte_count = 4;
constexpr std::size_t checksum_byte_count = 2;
// The end address is inclusive, so even equal addresses mean one image byte: 9 bytes in all.
constexpr std::size_t smallest_frame = frame_overhead + 1;

// The caller must make sure that offset + 1 is within the vector.
std::uint16_t word_at(const std::vector<std::uint8_t> &bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

std::string bytes_text(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string outside_window(const char *what, std::uint16_t address)
{
    return std::string(what) + " " + hex_word(address) + " outside the window " +
           hex_word(window_first) + ".." + hex_word(window_last);
}

void push_word(std::vector<std::uint8_t> &frame, std::uint16_t word)
{
    frame.push_back(static_cast<std::uint8_t>(word >> 8));
    frame.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

}  // namespace

// For F0 20 05 the first byte gives high F0, low F0; the second gives low 10 with a carry and high
// F0 + 20 + 1 = 11; the last only raises low to 15. The result is 0x1115. An empty image gives 0.
std::uint16_t unit_checksum(std::span<const std::uint8_t> image)
{
    unsigned high = 0;
    unsigned low = 0;
    for (std::size_t index = 0; index < image.size(); ++index) {
        const unsigned sum = low + image[index];
        const unsigned carry = sum > 0xFF ? 1 : 0;
        low = sum & 0xFF;
        // The last byte leaves before the high half is updated, so the loop cannot simply run the
        // same way for each byte.
        if (index + 1 == image.size())
            break;
        high = (high + image[index] + carry) & 0xFF;
    }
    return static_cast<std::uint16_t>(high << 8 | low);
}

std::vector<std::uint8_t> build_frame(std::span<const std::uint8_t> image)
{
    std::vector<std::uint8_t> frame;
    frame.reserve(image.size() + frame_overhead);
    frame.push_back(frame_marker);
    push_word(frame, window_first);
    // The end is the address of the last byte: 3 bytes give 0x2002. The image must hold 1 to 55288
    // bytes to stay in the window; an empty one would put the end below the start.
    push_word(frame, static_cast<std::uint16_t>(window_first + image.size() - 1));
    frame.insert(frame.end(), image.begin(), image.end());
    frame.push_back(frame_marker);
    push_word(frame, unit_checksum(image));
    return frame;
}

std::string hex_byte(std::uint8_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

std::string hex_word(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
    return text;
}

void FrameReader::take(std::span<const std::uint8_t> bytes)
{
    for (const std::uint8_t byte : bytes)
        take(byte);
}

void FrameReader::take(std::uint8_t byte)
{
    // Once the frame is complete or rejected, further bytes are only counted.
    if (finished()) {
        ++m_bytes_after;
        return;
    }
    // The lead byte is not part of the frame, so m_frame_bytes can be compared with
    // frame_length().
    if (m_stage != FrameStage::lead)
        ++m_frame_bytes;
    switch (m_stage) {
    case FrameStage::lead: take_lead(byte); break;
    case FrameStage::open_marker: take_open_marker(byte); break;
    case FrameStage::address_words: take_address_byte(byte); break;
    case FrameStage::image: take_image_byte(byte); break;
    case FrameStage::close_marker: take_close_marker(byte); break;
    case FrameStage::checksum: take_checksum_byte(byte); break;
    case FrameStage::complete:
    case FrameStage::rejected: break;
    }
}

void FrameReader::take_lead(std::uint8_t byte)
{
    m_lead = byte;
    if (byte != lead_byte)
        note_fault("lead byte " + hex_byte(byte) + ", expected " + hex_byte(lead_byte));
    m_stage = FrameStage::open_marker;
}

void FrameReader::take_open_marker(std::uint8_t byte)
{
    m_open_marker = byte;
    // Without the marker there is no telling where the addresses begin, so reading stops here,
    // unlike after a wrong lead byte.
    if (byte != frame_marker) {
        reject("opening marker " + hex_byte(byte) + ", expected " + hex_byte(frame_marker));
        return;
    }
    m_stage = FrameStage::address_words;
}

void FrameReader::take_address_byte(std::uint8_t byte)
{
    m_address_bytes.push_back(byte);
    if (m_address_bytes.size() == address_byte_count)
        check_addresses();
}

// Called once all four address bytes are in, so both optionals hold a value. Past these checks the
// image length is between 1 and 55288, which bounds the reserve and lets take_image_byte() reach
// its count.
void FrameReader::check_addresses()
{
    const std::uint16_t load = *load_address();
    const std::uint16_t end = *end_address();
    if (load < window_first || load > window_last)
        return reject(outside_window("load address", load));
    if (end > window_last)
        return reject(outside_window("end address", end));
    if (end < load)
        return reject("end address " + hex_word(end) + " below the load address " + hex_word(load));
    m_image.reserve(*image_length());
    m_stage = FrameStage::image;
}

void FrameReader::take_image_byte(std::uint8_t byte)
{
    m_image.push_back(byte);
    if (m_image.size() == *image_length())
        m_stage = FrameStage::close_marker;
}

void FrameReader::take_close_marker(std::uint8_t byte)
{
    m_close_marker = byte;
    if (byte != frame_marker)
        note_fault("closing marker " + hex_byte(byte) + ", expected " + hex_byte(frame_marker));
    m_stage = FrameStage::checksum;
}

void FrameReader::take_checksum_byte(std::uint8_t byte)
{
    m_checksum_bytes.push_back(byte);
    if (m_checksum_bytes.size() < checksum_byte_count)
        return;
    const std::uint16_t received = *checksum_received();
    // The image is complete by this stage, so the computed checksum has a value.
    const std::uint16_t computed = *checksum_computed();
    if (received != computed)
        note_fault("checksum received " + hex_word(received) + ", computed " + hex_word(computed));
    m_stage = FrameStage::complete;
}

// Only the first fault is kept: a wrong lead byte followed by a bad checksum is reported as the
// lead byte.
void FrameReader::note_fault(std::string why)
{
    if (m_first_fault.empty())
        m_first_fault = std::move(why);
}

void FrameReader::reject(std::string why)
{
    note_fault(std::move(why));
    m_stage = FrameStage::rejected;
}

// Known after two address bytes, while the end address needs all four.
std::optional<std::uint16_t> FrameReader::load_address() const
{
    if (m_address_bytes.size() < 2)
        return std::nullopt;
    return word_at(m_address_bytes, 0);
}

std::optional<std::uint16_t> FrameReader::end_address() const
{
    if (m_address_bytes.size() < address_byte_count)
        return std::nullopt;
    return word_at(m_address_bytes, 2);
}

std::optional<std::size_t> FrameReader::image_length() const
{
    const auto load = load_address();
    const auto end = end_address();
    if (!load || !end || *end < *load)
        return std::nullopt;
    // Both ends count: 0x2000 to 0x2002 is 3 bytes. The sum is done in size_t because the full
    // 16-bit range, 65536, would not fit in a word.
    return std::size_t{*end} - *load + 1;
}

std::optional<std::size_t> FrameReader::frame_length() const
{
    const auto length = image_length();
    if (!length)
        return std::nullopt;
    return *length + frame_overhead;
}

std::optional<std::uint16_t> FrameReader::checksum_received() const
{
    if (m_checksum_bytes.size() < checksum_byte_count)
        return std::nullopt;
    return word_at(m_checksum_bytes, 0);
}

// No value until the whole image is in: the last byte is summed differently, so a sum over part of
// it would mean nothing.
std::optional<std::uint16_t> FrameReader::checksum_computed() const
{
    const auto length = image_length();
    if (!length || m_image.size() != *length)
        return std::nullopt;
    return unit_checksum(m_image);
}

// The stage is looked at first, so an unfinished frame is partial even when a fault has been
// noted. Bytes after the frame matter only when there is no fault.
Verdict FrameReader::verdict() const
{
    switch (m_stage) {
    case FrameStage::lead: return {VerdictKind::nothing_received, "nothing received"};
    case FrameStage::rejected: return {VerdictKind::failed, "FAILED (" + m_first_fault + ")"};
    case FrameStage::complete: break;
    default: {
        const auto length = frame_length();
        // The full length is unknown until the addresses are in. With addresses for a 3-byte image
        // just read, the text is "5 of 11 bytes"; before that it says "at least 9".
        const std::string whole =
            length ? std::to_string(*length) : "at least " + std::to_string(smallest_frame);
        return {VerdictKind::partial,
                "partial frame (" + std::to_string(m_frame_bytes) + " of " + whole + " bytes)"};
    }
    }
    if (!m_first_fault.empty())
        return {VerdictKind::failed, "FAILED (" + m_first_fault + ")"};
    if (m_bytes_after > 0)
        return {VerdictKind::failed, "FAILED (" + bytes_text(m_bytes_after) + " after the frame)"};
    return {VerdictKind::verified, "frame verified"};
}

}  // namespace unitsim
