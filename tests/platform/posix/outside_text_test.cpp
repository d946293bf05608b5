/*
 * Checks shown_safely against a table of exact results, then against a string of all 256 byte
 * values, where the output is tested only for control bytes.
 */
#include "platform/posix/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pc::posix::shown_safely;

struct Case {
    const char *what;
    std::string input;
    std::string shown;
};

TEST(ShownSafely, EscapesWhatATerminalWouldActOnAndKeepsPrintableText)
{
    // Invalid UTF-8 is expected byte by byte: the overlong slash C0 AF becomes \xc0\xaf, never
    // "/". A backslash is doubled so that typed text \x1b differs from an escaped ESC byte. The C1
    // literal is split because "\x9b2" would read the 2 as another hex digit, and the NUL row
    // passes its length since a plain literal would end at the NUL.
    const Case cases[] = {
        {"plain ASCII", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"empty", "", ""},
        {"Cyrillic UTF-8", "\xd0\x9f\xd0\xbe\xd1\x80\xd1\x82", "\xd0\x9f\xd0\xbe\xd1\x80\xd1\x82"},
        {"a four-byte character", "\xf0\x9f\x94\x8c", "\xf0\x9f\x94\x8c"},
        {"a title and a clear", "A\x1b]0;x\x07\x1b[2J", "A\\x1b]0;x\\x07\\x1b[2J"},
        {"line ends and tabs", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"a NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"a C1 control",
         "x\xc2\x9b"
         "2J",
         "x\\xc2\\x9b2J"},
        {"U+00A0 is printable", "\xc2\xa0", "\xc2\xa0"},
        {"a stray continuation byte", "a\x80z", "a\\x80z"},
        {"a sequence cut short", "a\xd0", "a\\xd0"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a code page 866 byte", "\x8f", "\\x8f"},
        {"a backslash stays readable", "a\\x1b", "a\\\\x1b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(shown_safely(c.input), c.shown) << c.what;
}

TEST(ShownSafely, LeavesNoEscapeOrControlByteInAnyInput)
{
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte += static_cast<char>(b);
    for (const char ch : shown_safely(every_byte)) {
        // Where char is signed, bytes from 0x80 up are negative and would wrongly count as below
        // 0x20.
        const auto byte = static_cast<unsigned char>(ch);
        EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << static_cast<int>(byte);
    }
}

}  // namespace
