/*
 * Turns UTF-8 test texts into the bytes a DOS console gets: cp866 converts them through iconv, and
 * dos_text expands the line feeds in its result.
 */
#include "support/dos_text.h"

#include <gtest/gtest.h>

#include <iconv.h>

namespace test_support {

std::string cp866(const std::string &utf8)
{
    iconv_t cd = iconv_open("CP866", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "no UTF-8 to CP866 conversion on this machine";
        return {};
    }
    std::string converted(utf8.size(), '\0');  // never longer than its UTF-8 form
    char *in = const_cast<char *>(utf8.data());
    size_t in_left = utf8.size();
    char *out = converted.data();
    size_t out_left = converted.size();
    const size_t result = iconv(cd, &in, &in_left, &out, &out_left);
    iconv_close(cd);
    EXPECT_NE(result, static_cast<size_t>(-1)) << utf8;
    // iconv lowers out_left by the bytes it wrote, so this cuts the unused tail; after a failed
    // conversion the part already converted is returned.
    converted.resize(converted.size() - out_left);
    return converted;
}

std::string dos_text(const std::string &utf8)
{
    std::string text;
    for (char c : cp866(utf8))
        text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return text;
}

}  // namespace test_support
