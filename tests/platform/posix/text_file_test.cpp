// Small text files read whole (the system's /proc and /sys files, a port file), their first
// line and their words, as the port probe and the port file read them.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/posix/text_file.h"

namespace {

using pc::posix::first_line_of;
using pc::posix::read_file;
using pc::posix::read_up_to;
using pc::posix::words_of;

TEST(TextFile, ReadsAFileWholeAndNothingWhenItCannotBeOpened)
{
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("text_file_test_" + std::to_string(::getpid()));
    std::string content(10000, 'x');  // more than one read's worth
    content += "\nlast line\n";
    {
        FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }
    EXPECT_EQ(read_file(path), content);
    std::filesystem::remove(path);
    EXPECT_EQ(read_file(path), std::nullopt);
    EXPECT_EQ(read_file("/proc/self/stat").value_or("").substr(0, 1).find_first_of("0123456789"),
              0u);
}

// A bounded read stops once it holds more than its limit, so a text longer than the limit tells
// that there is more without the rest being held; a short one is read whole.
TEST(TextFile, ReadsUpToALimitAndSaysWhenThereIsMore)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string content(20000, 'y');
    ASSERT_EQ(::write(ends[1], content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(ends[1]);
    const std::optional<std::string> bounded = read_up_to(ends[0], 5000);
    ASSERT_TRUE(bounded.has_value());
    EXPECT_GT(bounded->size(), 5000u);
    EXPECT_LT(bounded->size(), content.size());
    const std::optional<std::string> rest = read_up_to(ends[0], 100000);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(bounded->size() + rest->size(), content.size());
    ::close(ends[0]);
    EXPECT_EQ(read_up_to(ends[0], 10), std::nullopt);
    EXPECT_EQ(errno, EBADF);
}

TEST(TextFile, FirstLineAndWords)
{
    EXPECT_EQ(first_line_of("188:0\nrest"), "188:0");
    EXPECT_EQ(first_line_of("no line feed"), "no line feed");
    EXPECT_EQ(first_line_of(""), "");
    struct Case {
        std::string_view text;
        std::vector<std::string_view> words;
    };
    const Case cases[] = {
        {"ttyS0 -W- (EC p a) 4:64", {"ttyS0", "-W-", "(EC", "p", "a)", "4:64"}},
        {"  tty0\tttyS0 \n", {"tty0", "ttyS0"}},
        {"", {}},
        {" \t\r\n", {}},
        {"one", {"one"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(words_of(c.text), c.words) << c.text;
}

}  // namespace
