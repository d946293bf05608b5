#pragma once
// Small text files of the system (/proc, /sys, a port file) read whole with plain system
// calls, and the words of a line: the C++ streams would bring their locale machinery into
// every program for a few lines of text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pc::posix {

// The whole content of the file; none when it cannot be opened or read.
std::optional<std::string> read_file(const std::string &path);
// The bytes of `fd` up to its end, or up to the first read that takes them past `limit` (a
// text longer than `limit` says that there is more); none when a read fails (errno tells why).
std::optional<std::string> read_up_to(int fd, size_t limit);
// The text up to the first line feed (all of it when it has none).
std::string_view first_line_of(std::string_view text);
// The words of `text`, separated by blanks (spaces, tabs, line ends).
std::vector<std::string_view> words_of(std::string_view text);

}  // namespace pc::posix
