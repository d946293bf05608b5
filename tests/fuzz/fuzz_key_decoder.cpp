// The key decoder under any bytes a terminal might send, in any split and at any pace: every
// extended key is 0 and a known scan code, Esc comes only from an Esc byte, plain bytes pass
// as they are, and feeding in pieces at one instant decodes as feeding all at once.
//
// Input: two bytes seeding the splits and the gaps between pieces, then the terminal's bytes.

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/host/terminal/key_decoder.h"

namespace {

using pc::Nanos;
using pc::host::KeyDecoder;
using Keys = std::vector<uint8_t>;

constexpr uint8_t esc = 27;

// The scan codes the decoder may put after a 0.
bool is_known_scan_code(uint8_t code)
{
    static constexpr uint8_t known[] = {0x03, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41,
                                        0x42, 0x43, 0x44, 0x85, 0x86, 0x47, 0x48, 0x49,
                                        0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53};
    return std::find(std::begin(known), std::end(known), code) != std::end(known);
}

void drain(KeyDecoder &decoder, Keys &keys)
{
    while (decoder.key_waiting())
        keys.push_back(decoder.next_key());
}

void check_settled(const KeyDecoder &decoder)
{
    FUZZ_CHECK(!decoder.sequence_pending());
    FUZZ_CHECK(decoder.deadline() == pc::never);
}

void check_well_formed(const Keys &keys, std::span<const uint8_t> input)
{
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == 0) {
            FUZZ_CHECK(i + 1 < keys.size() && is_known_scan_code(keys[i + 1]));
            ++i;  // the scan code is no key of its own
        }
    }
    auto escapes_in = std::count(input.begin(), input.end(), esc);
    auto escapes_out = std::count(keys.begin(), keys.end(), esc);
    FUZZ_CHECK(escapes_out <= escapes_in);
}

// Without Esc and without bytes above 0x7F every byte is a key of its own.
bool is_plain(std::span<const uint8_t> input)
{
    return std::none_of(input.begin(), input.end(),
                        [](uint8_t byte) { return byte == esc || byte >= 0x80; });
}

Keys plain_keys(std::span<const uint8_t> input)
{
    Keys keys;
    for (uint8_t byte : input) {
        if (byte == 0) {
            keys.insert(keys.end(), {0, 0x03});
        } else {
            keys.push_back(byte == 0x7F ? 8 : byte == '\n' ? 13 : byte);
        }
    }
    return keys;
}

// Pieces with gaps of 0 to 120 ms between them, settled as the keyboard settles before a read.
Keys decode_paced(std::span<const uint8_t> input, fuzz::Splitter &splitter)
{
    KeyDecoder decoder;
    Keys keys;
    Nanos now{0};
    while (!input.empty()) {
        std::span<const uint8_t> piece = splitter.take(input, 16);
        decoder.settle(now);
        decoder.feed(piece, now);
        FUZZ_CHECK(decoder.sequence_pending() == (decoder.deadline() != pc::never));
        FUZZ_CHECK(!decoder.sequence_pending() || decoder.deadline() > now);
        drain(decoder, keys);
        now += std::chrono::milliseconds(splitter.between(0, 120));
    }
    decoder.settle(now + KeyDecoder::escape_timeout);
    drain(decoder, keys);
    check_settled(decoder);
    return keys;
}

Keys decode_at_once(std::span<const uint8_t> input, fuzz::Splitter *splitter)
{
    KeyDecoder decoder;
    Keys keys;
    const Nanos arrival{1'000'000};
    while (!input.empty()) {
        decoder.feed(splitter ? splitter->take(input, 8) : std::exchange(input, {}), arrival);
        drain(decoder, keys);
    }
    decoder.settle(arrival + KeyDecoder::escape_timeout);
    drain(decoder, keys);
    check_settled(decoder);
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> input(data, size);
    fuzz::Splitter splitter(fuzz::take_seed(input, 2));

    const Keys paced = decode_paced(input, splitter);
    check_well_formed(paced, input);

    const Keys whole = decode_at_once(input, nullptr);
    check_well_formed(whole, input);
    FUZZ_CHECK(decode_at_once(input, &splitter) == whole);
    if (is_plain(input)) {
        FUZZ_CHECK(whole == plain_keys(input));
        FUZZ_CHECK(paced == whole);
    }
    return 0;
}
