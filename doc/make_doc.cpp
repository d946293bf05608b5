// Makes the documents that come from the tree's one source of a fact: the manual pages, whole,
// from their sources in doc/ with the shared parts and the exit statuses of common/status.h
// put in, and the README's table of exit statuses.
//
// usage: make_doc page SOURCE NAME OUTPUT   the page NAME (a page source may serve two
//                                           programs: vantel's is merlak's)
//        make_doc statuses                  the README's table, in Markdown, on standard output
//
// In a page source, `.so parts/FILE` stands for that file of the source's folder, and
// `.so statuses-sender.roff` or `.so statuses-terminals.roff` for the statuses that tolvex,
// or the terminals, can end with.

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#define N_(text) text
#include "common/status.h"

namespace {

struct StatusRow {
    const char *number;
    int programs;
    const char *meaning;
    const char *detail;
};

#define STATUS_ROW(name, number, suffix, programs, meaning, detail)                                \
    {#number suffix, STATUS_PROGRAMS_##programs, meaning, detail},
constexpr StatusRow status_rows[] = {STATUS_TABLE(STATUS_ROW)};
#undef STATUS_ROW

// Minus signs, as roff wants them in options and numbers.
std::string roff_text(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

std::string roff_statuses(int programs)
{
    std::string out;
    for (const StatusRow &row : status_rows) {
        if (!(row.programs & programs))
            continue;
        std::string meaning = row.meaning;
        meaning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(meaning[0])));
        out += ".TP\n.B " + roff_text(row.number) + "\n" + roff_text(meaning) + ".\n";
        if (*row.detail)
            out += roff_text(row.detail) + "\n";
    }
    return out;
}

std::string programs_column(int programs)
{
    switch (programs) {
    case STATUS_PROGRAMS_SENDER: return "`tolvex`";
    case STATUS_PROGRAMS_TERMINALS: return "`merlak`, `vantel`";
    default: return "all";
    }
}

std::string markdown_statuses()
{
    std::string out = "| status | programs | meaning |\n|---|---|---|\n";
    for (const StatusRow &row : status_rows) {
        const std::string detail = *row.detail ? std::string(". ") + row.detail : "";
        out += std::string("| ") + row.number + " | " + programs_column(row.programs) + " | " +
               row.meaning + detail + " |\n";
    }
    return out;
}

bool read_file(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return static_cast<bool>(in);
}

// A part without the comment lines it starts with, which tell the sources' reader where it goes.
std::string without_heading(const std::string &part)
{
    std::size_t start = 0;
    while (start < part.size() && part.compare(start, 3, ".\\\"") == 0) {
        const std::size_t end = part.find('\n', start);
        start = end == std::string::npos ? part.size() : end + 1;
    }
    return part.substr(start);
}

// The text a `.so` line of the page source stands for, or false when it names nothing.
bool included(const std::string &folder, const std::string &name, std::string &text)
{
    if (name == "statuses-sender.roff")
        text = roff_statuses(STATUS_PROGRAMS_SENDER);
    else if (name == "statuses-terminals.roff")
        text = roff_statuses(STATUS_PROGRAMS_TERMINALS);
    else if (name.rfind("parts/", 0) == 0)
        return read_file(folder + "/" + name, text) && (text = without_heading(text), true);
    else
        return false;
    return true;
}

// The heading and the NAME line of a page made from another's source: `.TH MERLAK` becomes
// `.TH VANTEL`, and `merlak, vantel \- ...` names vantel first.
std::string renamed(const std::string &line, const std::string &source_name,
                    const std::string &name)
{
    auto upper = [](std::string text) {
        for (char &c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    if (line.rfind(".TH " + upper(source_name) + " ", 0) == 0)
        return ".TH " + upper(name) + line.substr(4 + source_name.size());
    const std::string names = source_name + ", " + name + " \\-";
    if (line.rfind(names, 0) == 0)
        return name + ", " + source_name + line.substr(source_name.size() + 2 + name.size());
    return line;
}

std::string base_name(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    return file.substr(0, file.find('.'));
}

int make_page(const std::string &source, const std::string &name, const std::string &output)
{
    std::string text;
    if (!read_file(source, text)) {
        std::cerr << source << ": cannot be read\n";
        return 1;
    }
    const std::size_t slash = source.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : source.substr(0, slash);
    std::istringstream lines(text);
    std::ostringstream page;
    for (std::string line; std::getline(lines, line);) {
        std::string part;
        if (line.rfind(".so ", 0) == 0) {
            if (!included(folder, line.substr(4), part)) {
                std::cerr << source << ": " << line << ": no such part\n";
                return 1;
            }
            page << part;
        } else {
            page << renamed(line, base_name(source), name) << '\n';
        }
    }
    std::ofstream out(output, std::ios::binary);
    out << page.str();
    return out.flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "page" && argc == 5)
        return make_page(argv[2], argv[3], argv[4]);
    if (mode == "statuses" && argc == 2) {
        std::fputs(markdown_statuses().c_str(), stdout);
        return 0;
    }
    std::cerr << "usage: make_doc page SOURCE NAME OUTPUT | make_doc statuses\n";
    return 2;
}
