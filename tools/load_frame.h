#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The processor unit's view of a load: one lead byte, then the load frame
//   E6 | load hi lo | end hi lo | image (end - load + 1 bytes) | E6 | checksum hi lo
// with every word sent most significant byte first.
namespace unitsim {

inline constexpr std::uint8_t lead_byte = 0x00;
inline constexpr std::uint8_t frame_marker = 0xE6;
inline constexpr std::uint16_t window_first = 0x2000;
inline constexpr std::uint16_t window_last = 0xF7F7;
inline constexpr std::size_t frame_overhead = 8;  // markers, addresses and checksum

// The unit's checksum: a pair of bytes (high, low). Every image byte but the last adds
// byte * 0x0101 (the byte into the low half, the carry out of it and the byte again into the
// high half); the last byte adds into the low half only and its carry is dropped.
std::uint16_t unit_checksum(std::span<const std::uint8_t> image);

// Builds the frame the unit expects for an image loaded at window_first (used by tests and
// demos to play the sender's part).
std::vector<std::uint8_t> build_frame(std::span<const std::uint8_t> image);

enum class FrameStage {
    lead,
    open_marker,
    address_words,
    image,
    close_marker,
    checksum,
    complete,
    rejected,
};

enum class VerdictKind { verified, failed, partial, nothing_received };

struct Verdict {
    VerdictKind kind;
    std::string text;  // the words after "verdict: "
};

// Takes the lead byte and one frame a byte at a time and keeps what it saw.
class FrameReader {
public:
    void take(std::uint8_t byte);
    void take(std::span<const std::uint8_t> bytes);

    FrameStage stage() const { return m_stage; }
    bool finished() const
    {
        return m_stage == FrameStage::complete || m_stage == FrameStage::rejected;
    }

    std::optional<std::uint8_t> lead() const { return m_lead; }
    std::optional<std::uint8_t> open_marker() const { return m_open_marker; }
    std::optional<std::uint16_t> load_address() const;
    std::optional<std::uint16_t> end_address() const;
    std::optional<std::size_t> image_length() const;
    const std::vector<std::uint8_t> &image() const { return m_image; }
    std::optional<std::uint8_t> close_marker() const { return m_close_marker; }
    std::optional<std::uint16_t> checksum_received() const;
    std::optional<std::uint16_t> checksum_computed() const;
    std::size_t frame_bytes() const { return m_frame_bytes; }
    std::optional<std::size_t> frame_length() const;
    std::size_t bytes_after_frame() const { return m_bytes_after; }

    Verdict verdict() const;

private:
    void take_lead(std::uint8_t byte);
    void take_open_marker(std::uint8_t byte);
    void take_address_byte(std::uint8_t byte);
    void take_image_byte(std::uint8_t byte);
    void take_close_marker(std::uint8_t byte);
    void take_checksum_byte(std::uint8_t byte);
    void check_addresses();
    void note_fault(std::string why);
    void reject(std::string why);

    FrameStage m_stage = FrameStage::lead;
    std::optional<std::uint8_t> m_lead;
    std::optional<std::uint8_t> m_open_marker;
    std::vector<std::uint8_t> m_address_bytes;
    std::vector<std::uint8_t> m_image;
    std::optional<std::uint8_t> m_close_marker;
    std::vector<std::uint8_t> m_checksum_bytes;
    std::size_t m_frame_bytes = 0;
    std::size_t m_bytes_after = 0;
    std::string m_first_fault;
};

std::string hex_byte(std::uint8_t value);   // "0xE6"
std::string hex_word(std::uint16_t value);  // "0x2000"

}  // namespace unitsim
