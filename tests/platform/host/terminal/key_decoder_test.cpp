// The terminal key decoder: bytes as terminals send them in, DOS key codes out.

#include "platform/host/terminal/key_decoder.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pc::Nanos;
using pc::host::KeyDecoder;
using std::chrono::milliseconds;
using Codes = std::vector<int>;

// One read from the terminal. The time is absolute, counted from zero, not a gap since the
// previous chunk, so a list of chunks gives its times in rising order.
struct Chunk {
    std::string bytes;
    int at_ms = 0;
};

// Feeds the chunks at their times; then settles well after the last one, so a lone Esc
// becomes the Esc key and an unfinished sequence is dropped.
Codes decode(const std::vector<Chunk> &chunks)
{
    // A fresh decoder for each call, so no half-read sequence or waiting key passes from one case
    // to the next.
    KeyDecoder decoder;
    Codes codes;
    int last_ms = 0;
    for (const Chunk &chunk : chunks) {
        const auto *data = reinterpret_cast<const uint8_t *>(chunk.bytes.data());
        // The length goes along with the pointer, so a zero byte inside the string reaches the
        // decoder like any other.
        decoder.feed({data, chunk.bytes.size()}, milliseconds(chunk.at_ms));
        last_ms = chunk.at_ms;
    }
    // One second is well past the escape timeout: with the last chunk at 60 the decoder settles at
    // 1060.
    decoder.settle(milliseconds(last_ms + 1000));
    // An extended key takes two passes of this loop, one for the 0 and one for its scan code.
    while (decoder.key_waiting())
        codes.push_back(decoder.next_key());
    return codes;
}

Codes decode(const std::string &bytes) { return decode(std::vector<Chunk>{{bytes, 0}}); }

// DOS reports a key without a character as two codes, 0 first: extended(0x48), the Up key, is {0,
// 72}.
Codes extended(int scan_code) { return {0, scan_code}; }

struct Case {
    const char *name;
    std::string bytes;
    Codes expected;
};

// Compares the whole output, so a surplus code fails a case as surely as a missing one. EXPECT
// rather than ASSERT lets the remaining cases run after a failure, and the name tells which one it
// was.
void expect_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases)
        EXPECT_EQ(decode(c.bytes), c.expected) << c.name;
}

TEST(KeyDecoder, PlainAndControlKeys)
{
    // Both line endings give 13 and both erase bytes give 8, so programs see one code whatever the
    // terminal sends. The zero byte is built with a count, because a "\0" literal would turn into
    // an empty string.
    expect_cases({
        {"printable ASCII", "aZ~ 0{", {'a', 'Z', '~', ' ', '0', '{'}},
        {"Enter as carriage return", "\r", {13}},
        {"Enter as line feed", "\n", {13}},
        {"Tab", "\t", {9}},
        {"Backspace as DEL", "\x7f", {8}},
        {"Backspace as BS", "\b", {8}},
        {"Ctrl-A and Ctrl-Z", "\x01\x1a", {1, 26}},
        {"Ctrl-S and Ctrl-Q reach the program", "\x13\x11", {19, 17}},
        {"Ctrl-@ reads as 0 and its scan code", std::string(1, '\0'), {0, 3}},
        {"lone Esc after the timeout", "\x1b", {27}},
    });
}

TEST(KeyDecoder, FunctionKeysInEveryForm)
{
    // The numbers after the bracket have gaps: F5 is 15 but F6 is 17, F10 is 21 but F11 is 23, so
    // the scan code can't be had by adding a constant. A modifier such as ";5" leaves the code
    // unchanged. In the Linux console form the second bracket must not be taken for the end of the
    // sequence, though it lies in the range of CSI final bytes.
    expect_cases({
        {"F1 SS3", "\x1bOP", extended(0x3B)},
        {"F2 SS3", "\x1bOQ", extended(0x3C)},
        {"F3 SS3", "\x1bOR", extended(0x3D)},
        {"F4 SS3", "\x1bOS", extended(0x3E)},
        {"F1 CSI with Shift", "\x1b[1;2P", extended(0x3B)},
        {"F4 CSI with Ctrl", "\x1b[1;5S", extended(0x3E)},
        {"F1 numbered", "\x1b[11~", extended(0x3B)},
        {"F2 numbered", "\x1b[12~", extended(0x3C)},
        {"F3 numbered", "\x1b[13~", extended(0x3D)},
        {"F4 numbered", "\x1b[14~", extended(0x3E)},
        {"F5", "\x1b[15~", extended(0x3F)},
        {"F6", "\x1b[17~", extended(0x40)},
        {"F7", "\x1b[18~", extended(0x41)},
        {"F8", "\x1b[19~", extended(0x42)},
        {"F9", "\x1b[20~", extended(0x43)},
        {"F10", "\x1b[21~", extended(0x44)},
        {"F11", "\x1b[23~", extended(0x85)},
        {"F12", "\x1b[24~", extended(0x86)},
        {"F12 with Ctrl", "\x1b[24;5~", extended(0x86)},
        {"Linux console F1", "\x1b[[A", extended(0x3B)},
        {"Linux console F2", "\x1b[[B", extended(0x3C)},
        {"Linux console F3", "\x1b[[C", extended(0x3D)},
        {"Linux console F4", "\x1b[[D", extended(0x3E)},
        {"Linux console F5", "\x1b[[E", extended(0x3F)},
    });
}

TEST(KeyDecoder, CursorKeysInEveryForm)
{
    // Home and End have several spellings that must agree: "[H", "OH", "[1~" and "[7~" all give
    // 0x47. The back-to-back case shows that a sequence ends at its final byte, without waiting
    // for a timeout: the x after Down comes out as a plain letter.
    expect_cases({
        {"Up CSI", "\x1b[A", extended(0x48)},
        {"Down CSI", "\x1b[B", extended(0x50)},
        {"Right CSI", "\x1b[C", extended(0x4D)},
        {"Left CSI", "\x1b[D", extended(0x4B)},
        {"Home CSI", "\x1b[H", extended(0x47)},
        {"End CSI", "\x1b[F", extended(0x4F)},
        {"Up SS3", "\x1bOA", extended(0x48)},
        {"Down SS3", "\x1bOB", extended(0x50)},
        {"Right SS3", "\x1bOC", extended(0x4D)},
        {"Left SS3", "\x1bOD", extended(0x4B)},
        {"Home SS3", "\x1bOH", extended(0x47)},
        {"End SS3", "\x1bOF", extended(0x4F)},
        {"Home numbered", "\x1b[1~", extended(0x47)},
        {"Ins", "\x1b[2~", extended(0x52)},
        {"Del", "\x1b[3~", extended(0x53)},
        {"End numbered", "\x1b[4~", extended(0x4F)},
        {"PgUp", "\x1b[5~", extended(0x49)},
        {"PgDn", "\x1b[6~", extended(0x51)},
        {"Home, other numbering", "\x1b[7~", extended(0x47)},
        {"End, other numbering", "\x1b[8~", extended(0x4F)},
        {"Up with Ctrl", "\x1b[1;5A", extended(0x48)},
        {"Left with Shift and Alt", "\x1b[1;4D", extended(0x4B)},
        {"PgUp with Ctrl", "\x1b[5;5~", extended(0x49)},
        {"Del with Shift", "\x1b[3;2~", extended(0x53)},
        {"Ins with Ctrl, caret form", "\x1b[2^", extended(0x52)},
        {"Up with Alt as an Esc prefix", "\x1b\x1b[A", extended(0x48)},
        {"keys back to back", "\x1b[A\x1bOBx\x1b[6~", {0, 0x48, 0, 0x50, 'x', 0, 0x51}},
    });
}

TEST(KeyDecoder, KeypadInApplicationMode)
{
    // In these sequences the last byte is the character plus 0x40: p is 0x70 and gives 0x30, the
    // digit 0; M is 0x4D and gives 13.
    expect_cases({
        {"digits", "\x1bOp\x1bOy", {'0', '9'}},
        {"operators", "\x1bOj\x1bOk\x1bOm\x1bOo\x1bOn", {'*', '+', '-', '/', '.'}},
        {"keypad Enter", "\x1bOM", {13}},
    });
}

TEST(KeyDecoder, UnknownSequencesAreDroppedWhole)
{
    // The q after most sequences proves where the drop ends: a decoder that stopped early would
    // leak bytes before it, one that read too far would swallow it. The overlong case ends in A
    // and the cursor reply in R, letters that name keys elsewhere, yet neither may give a key. A
    // control byte or a new Esc cuts a sequence short and still counts itself.
    expect_cases({
        {"Shift-Tab", "\x1b[Zq", {'q'}},
        {"unknown key number", "\x1b[99~q", {'q'}},
        {"bracketed paste mark", "\x1b[200~q", {'q'}},
        {"device attributes reply", "\x1b[?1;2cq", {'q'}},
        {"cursor position reply", "\x1b[24;80Rq", {'q'}},
        {"unknown Linux console key", "\x1b[[Zq", {'q'}},
        {"unknown SS3 key", "\x1bOZq", {'q'}},
        {"focus event", "\x1b[Iq", {'q'}},
        {"overlong parameters", "\x1b[1;1;1;1;1;1;1;1;1;1;1;1Aq", {'q'}},
        {"sequence cut by a control byte", "\x1b[1\x01", {1}},
        {"sequence cut by the next sequence", "\x1b[1\x1b[B", extended(0x50)},
        {"Alt with a letter gives the letter", "\x1bx", {'x'}},
        {"Alt with Enter gives Enter", "\x1b\r", {13}},
    });
}

TEST(KeyDecoder, Utf8CharactersAsCodePage866)
{
    // Lower case is split in two in this code page: п is 0xAF, but the next letter, р, is 0xE0,
    // with the box drawing characters in between. A single offset for the alphabet would therefore
    // be wrong. The no-break space is written as an escape because it can't be seen in the source.
    expect_cases({
        {"upper case", "АБВЖЯ", {0x80, 0x81, 0x82, 0x86, 0x9F}},
        {"lower case, first half", "абвп", {0xA0, 0xA1, 0xA2, 0xAF}},
        {"lower case, second half", "ря", {0xE0, 0xEF}},
        {"Yo", "Ёё", {0xF0, 0xF1}},
        {"Ukrainian and Belarusian letters", "ЄєЇїЎў", {0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7}},
        {"symbols", "°№■\u00a0", {0xF8, 0xFC, 0xFE, 0xFF}},
        {"box drawing", "═╬█", {0xCD, 0xCE, 0xDB}},
        {"mixed with ASCII", "aЖb", {'a', 0x86, 'b'}},
    });
}

TEST(KeyDecoder, CharactersTheCodePageLacksAreDropped)
{
    // The letters around the bad bytes show that decoding picks up again right after them. The
    // literals are split before the b because it is a hex digit and would join the escape. The
    // overlong case e0 90 90 carries the bits of U+0410, so a decoder without a length check would
    // return 0x80. Similarly, c0 ae would become a full stop.
    expect_cases({
        {"euro sign", "a€b", {'a', 'b'}},
        {"Latin letter with accent", "aéb", {'a', 'b'}},
        {"four-byte character",
         "a\xf0\x9f\x98\x80"
         "b",
         {'a', 'b'}},
        {"C1 control",
         "a\xc2\x85"
         "b",
         {'a', 'b'}},
        {"stray continuation byte",
         "a\x80"
         "b",
         {'a', 'b'}},
        {"overlong form",
         "a\xc0\xae"
         "b",
         {'a', 'b'}},
        {"surrogate",
         "a\xed\xa0\x80"
         "b",
         {'a', 'b'}},
        {"overlong form of a letter the code page has (А)",
         "a\xe0\x90\x90"
         "b",
         {'a', 'b'}},
        {"glyph the screen shows for a control byte", "a☺♪b", {'a', 'b'}},
        {"invalid lead byte",
         "a\xff"
         "b",
         {'a', 'b'}},
        {"character cut short",
         "\xd0"
         "b",
         {'b'}},
        {"character cut by Esc", "\xd0\x1b[A", extended(0x48)},
    });
}

TEST(KeyDecoder, SequenceSplitAcrossReads)
{
    EXPECT_EQ(decode({{"\x1b[", 0}, {"A", 10}}), extended(0x48));
    EXPECT_EQ(decode({{"\x1b", 0}, {"[1;5", 10}, {"A", 20}}), extended(0x48));
    EXPECT_EQ(decode({{"\x1b", 0}, {"O", 5}, {"P", 10}}), extended(0x3B));
    EXPECT_EQ(decode({{"\x1b[2", 0}, {"4~", 30}}), extended(0x86));
}

TEST(KeyDecoder, Utf8CharacterSplitAcrossReads)
{
    // A character has no timeout: its second half may come late.
    EXPECT_EQ(decode({{"\xd0", 0}, {"\x96", 500}}), Codes{0x86});
    // Three bytes cut after the second: e2 95 90 is U+2550, the double horizontal line, 0xCD in
    // the code page.
    EXPECT_EQ(decode({{"\xe2\x95", 0}, {"\x90", 10}}), Codes{0xCD});
}

// A look for an Esc among the waiting keys, keys kept: an extended key's scan code is no key.
TEST(KeyDecoder, HoldsKeyFindsAnEscAmongTheKeysAndTakesNone)
{
    const struct {
        const char *name;
        std::string bytes;
        bool esc;
    } cases[] = {
        {"a lone Esc", "\x1b", true},
        {"letters, then Esc", "ab\x1b", true},
        {"cursor up (0, 72)", "\x1b[A", false},
        {"an Esc that begins a sequence (Esc ])", "\x1b]", false},
        {"a function key, then Esc", "\x1bOP\x1b", true},
    };
    for (const auto &c : cases) {
        KeyDecoder decoder;
        decoder.feed({reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size()},
                     milliseconds(0));
        // Needed before the look: until the timeout has passed, a lone Esc is still a possible
        // start of a sequence and not yet a key.
        decoder.settle(milliseconds(1000));
        // The expected count comes from a second decoder given the same bytes, since draining this
        // one would take the keys before holds_key sees them.
        const size_t waiting = decode({{c.bytes, 0}}).size();
        EXPECT_EQ(decoder.holds_key(27), c.esc) << c.name;
        // Counts codes, not keystrokes, so cursor up adds two.
        size_t kept = 0;
        while (decoder.key_waiting()) {
            decoder.next_key();
            ++kept;
        }
        EXPECT_EQ(kept, waiting) << c.name << ": every key kept";
    }
}

TEST(KeyDecoder, LoneEscWaitsForTheTimeout)
{
    KeyDecoder decoder;
    const uint8_t esc = 0x1B;
    decoder.feed({&esc, 1}, milliseconds(5));
    EXPECT_EQ(decoder.deadline(), milliseconds(5) + KeyDecoder::escape_timeout);
    // The limit is checked to the nanosecond: one before the deadline the Esc is still held, at
    // the deadline itself it is a key.
    decoder.settle(milliseconds(5) + KeyDecoder::escape_timeout - Nanos(1));
    EXPECT_FALSE(decoder.key_waiting());
    decoder.settle(milliseconds(5) + KeyDecoder::escape_timeout);
    ASSERT_TRUE(decoder.key_waiting());
    EXPECT_EQ(decoder.next_key(), 27);
    EXPECT_FALSE(decoder.key_waiting());
    // With nothing pending there is no moment to wake up for.
    EXPECT_EQ(decoder.deadline(), pc::never);
}

TEST(KeyDecoder, EscThenLetterAfterTheTimeout)
{
    // No settle happens between the two chunks, so feed itself must apply the timeout to the old
    // Esc before it reads the new byte. The extra parentheses keep the comma in the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(decode({{"\x1b", 0}, {"a", 60}}), (Codes{27, 'a'}));
    EXPECT_EQ(decode({{"\x1b", 0}, {"[A", 60}}), (Codes{27, '[', 'A'}));
    // Within the timeout the same bytes are Alt with the letter, and the Up key.
    EXPECT_EQ(decode({{"\x1b", 0}, {"a", 20}}), (Codes{'a'}));
    EXPECT_EQ(decode({{"\x1b", 0}, {"[A", 20}}), extended(0x48));
}

// Unlike a lone Esc, a sequence that has begun gives no key at all when time runs out: neither the
// Esc nor the bracket and digit come out.
TEST(KeyDecoder, UnfinishedSequenceIsDroppedAtTheTimeout)
{
    KeyDecoder decoder;
    const uint8_t start[] = {0x1B, '[', '1'};
    decoder.feed(start, milliseconds(0));
    EXPECT_TRUE(decoder.sequence_pending());
    decoder.settle(milliseconds(60));
    EXPECT_FALSE(decoder.sequence_pending());
    EXPECT_FALSE(decoder.key_waiting());
}

// Whatever the bytes and their timing, a 0 is always followed by a scan code of a known
// key, and an Esc is only produced where the input had one.
TEST(KeyDecoder, RandomInputKeepsTheKeyCodesWellFormed)
{
    // Every scan code the decoder may send after a 0: Ctrl-@, the function keys, then the cursor
    // and editing keys. A new extended key must be added here too, or the random test fails once
    // it turns up.
    const std::set<int> scan_codes = {0x03, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41,
                                      0x42, 0x43, 0x44, 0x85, 0x86, 0x47, 0x48, 0x49,
                                      0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53};
    using namespace std::string_literals;
    // Repeated characters are drawn more often, which makes real sequences likelier. The s suffix
    // keeps the full length; without it the string would end at the \x00 and lose the bytes after
    // it.
    const std::string alphabet = "\x1b\x1b\x1b[[[OO~;;0123456789ABCDHPZap\x7f\x00\xd0\x90\x80\xff"s;
    // A fixed seed gives the same bytes and times on every run, so a round number in a failure can
    // be reproduced.
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        KeyDecoder decoder;
        int escapes_in = 0;
        int time_ms = 0;
        for (int i = 0; i < 40; ++i) {
            uint8_t byte = static_cast<uint8_t>(alphabet[random() % alphabet.size()]);
            escapes_in += byte == 0x1B;
            // Steps of 0 to 39 ms, so the clock never runs backwards.
            time_ms += static_cast<int>(random() % 40);
            // One byte per call, so sequences and characters are split at each possible place.
            decoder.feed({&byte, 1}, milliseconds(time_ms));
        }
        decoder.settle(milliseconds(time_ms + 1000));
        Codes codes;
        while (decoder.key_waiting())
            codes.push_back(decoder.next_key());
        int escapes_out = 0;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] == 0) {
                // ASSERT leaves the test here, as the next line would otherwise read past the end
                // of the codes.
                ASSERT_LT(i + 1, codes.size()) << "round " << round;
                // The increment also steps over the scan code, so it isn't judged as a key of its
                // own: in {0, 72, 27} the 72 is looked up and the 27 counted as an Esc.
                EXPECT_TRUE(scan_codes.count(codes[++i])) << "round " << round;
            } else {
                escapes_out += codes[i] == 27;
            }
        }
        // Fewer is normal, since an Esc that starts a sequence or stands for Alt gives no key of
        // its own.
        EXPECT_LE(escapes_out, escapes_in) << "round " << round;
    }
}

}  // namespace
