#include "platform/host/status_list.h"

#include "platform/host/process/translate.h"

namespace pc::host {
namespace {

constexpr int number_indent = 2;
constexpr int meaning_indent = 9;  // "  128+N  "

// The characters of a UTF-8 text: every byte but a continuation byte starts one.
int characters(const std::string &text)
{
    int count = 0;
    for (unsigned char byte : text)
        count += (byte & 0xC0) != 0x80;
    return count;
}

// `meaning` broken at spaces into lines of at most `width` characters; a longer word keeps a
// line of its own.
std::string wrapped(const std::string &meaning, int width)
{
    const std::string indent(meaning_indent, ' ');
    std::string text, line;
    std::size_t start = 0;
    while (start < meaning.size()) {
        std::size_t end = meaning.find(' ', start);
        if (end == std::string::npos)
            end = meaning.size();
        const std::string word = meaning.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && characters(line) + 1 + characters(word) > width) {
            text += line + "\n" + indent;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return text + line + "\n";
}

}  // namespace

std::string status_list(const ProgramStatus *statuses, int columns)
{
    std::string list;
    for (const ProgramStatus *row = statuses; row->number; ++row) {
        std::string number = std::string(number_indent, ' ') + row->number;
        number.resize(meaning_indent, ' ');
        list += number + wrapped(tr(row->meaning), columns - meaning_indent);
    }
    return list;
}

}  // namespace pc::host
