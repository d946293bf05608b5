/*
 * Reads a descriptor in chunks with plain read() and cuts text into views. read_file() opens the
 * file and leaves the reading to read_up_to(); the line and word helpers copy no characters, so
 * the text they are given must outlive what they return.
 */
#include "platform/posix/text_file.h"

#include <array>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/fd.h"
#include "platform/posix/system_call.h"

namespace pc::posix {

std::optional<std::string> read_file(const std::string &path)
{
    Fd file(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!file.valid())
        return std::nullopt;
    return read_up_to(file.get(), std::numeric_limits<size_t>::max());
}

std::optional<std::string> read_up_to(int fd, size_t limit)
{
    std::string text;
    std::array<char, 4096> chunk;
    // The limit is tested between reads, so the result can pass it by up to a whole chunk: with a
    // limit of 10, a 300-byte file may come back whole.
    while (text.size() <= limit) {
        const ssize_t got = retry_on_eintr([&] { return ::read(fd, chunk.data(), chunk.size()); });
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        text.append(chunk.data(), static_cast<size_t>(got));
    }
    return text;
}

std::string_view first_line_of(std::string_view text) { return text.substr(0, text.find('\n')); }

std::vector<std::string_view> words_of(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n\v\f";
    std::vector<std::string_view> words;
    for (size_t start = text.find_first_not_of(blanks); start != std::string_view::npos;) {
        const size_t end = text.find_first_of(blanks, start);
        // For the last word end may be npos; substr() then clips the huge length to what is left.
        words.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(blanks, end == std::string_view::npos ? text.size() : end);
    }
    return words;
}

}  // namespace pc::posix
