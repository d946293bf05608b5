/*
 * Answers a lone --help or --version on standard output. The help joins the program's own texts
 * and the fixed ones below, all passed through tr(), with two lists read from the machine at that
 * moment: its port table and the serial ports found on the host. Entries of those lists are
 * wrapped here, while the fixed texts carry their own line breaks. The message catalogue has to be
 * open before the call, or the answer comes out in English.
 */
#include "platform/host/program_help.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "platform/host/lines/port_config.h"
#include "platform/host/lines/port_probe.h"
#include "platform/host/lines/port_states.h"
#include "platform/host/process/translate.h"
#include "platform/host/status_list.h"
#include "platform/posix/text_file.h"
#include "platform/program_about.h"

namespace pc::host {
namespace {

constexpr const char *version = SERIAL_TOOLS_VERSION;

// The adjacent literals join into one string, which is a single catalogue entry: a change to any
// line of it needs the whole text translated again.
constexpr const char *ports_text =
    N_("  The virtual PC's COM1 to COM4 are wired to host lines. The variables COM1 to\n"
       "  COM4, read at start-up, say what stands behind each: a device path\n"
       "  (/dev/ttyUSB0, /dev/pts/3), tcp:HOST:PORT, rfc2217:HOST:PORT, loop or none.\n"
       "  A port without its variable takes its COMn=VALUE line from the port file,\n"
       "  ~/.config/serial-tools/ports (or $XDG_CONFIG_HOME/serial-tools/ports), then\n"
       "  /etc/serial-tools/ports; a port without either takes the next serial port\n"
       "  the host has free.\n");

constexpr const char *trace_text =
    N_("  SERIAL_TRACE=FILE (or a trace=FILE line in the port file) records every byte\n"
       "  the program sends and receives on its COM ports, with its time, the line\n"
       "  settings and the modem lines, into FILE (- for standard error); +FILE adds\n"
       "  the run at the end of FILE, and %p and %t in its name stand for the process\n"
       "  number and the start time.\n"
       "  SERIAL_SCREEN=cp866 writes the screen's code page 866 bytes as they are.\n");

void print_section(const char *heading, const std::string &body)
{
    // The body is an argument and not the format, so the %p and %t of the trace text print as they
    // stand. It has to end in its own line feed.
    std::printf("\n%s\n%s", heading, body.c_str());
}

constexpr size_t help_width = 80;
constexpr std::string_view first_indent = "  ";
constexpr std::string_view next_indent = "      ";

// Characters, not bytes: a UTF-8 continuation byte starts none.
size_t columns_of(std::string_view text)
{
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }));
}

// One entry, wrapped at blanks to the help's width, its further lines indented deeper; a word
// longer than a line (a long path) stands alone on its line.
std::string wrapped(std::string_view entry)
{
    std::string text(first_indent);
    size_t column = first_indent.size();
    bool line_empty = true;
    for (std::string_view word : posix::words_of(entry)) {
        // The 1 is the blank before the word: at column 70 a word of 9 characters still fits (80),
        // one of 10 starts a new line. The first word of a line is never moved, so an overlong one
        // leaves no empty line before it.
        if (!line_empty && column + 1 + columns_of(word) > help_width) {
            text += "\n";
            text += next_indent;
            column = next_indent.size();
            line_empty = true;
        }
        if (!line_empty) {
            text += ' ';
            ++column;
        }
        text += word;
        column += columns_of(word);
        line_empty = false;
    }
    return text + "\n";
}

std::string indented(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += wrapped(line);
    return text;
}

void print_help()
{
    std::fputs(tr(program_about.description), stdout);
    print_section(tr("Serial ports:"), tr(ports_text));
    print_section(tr("Line trace:"), tr(trace_text));
    print_section(tr("Keys:"), tr(program_about.keys));
    // The table has to end in a row whose number is null, where status_list() stops.
    print_section(tr("Exit statuses:"), status_list(program_about.statuses));
    print_section(tr("The ports of this machine now:"), indented(describe_ports()));
    print_section(tr("Serial ports the host shows:"),
                  indented(describe_probe_candidates(probe_candidates("/", ::getpid()))));
}

}  // namespace

std::vector<std::string> describe_ports()
{
    return describe_port_states(read_port_table(), "/", ::getpid());
}

bool answer_help_or_version(int argc, char **argv)
{
    // The program's name and one argument: "--help" followed by anything else has argc 3 and is
    // left to the program.
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", program_about.name, version);
        return true;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        print_help();
        return true;
    }
    return false;
}

}  // namespace pc::host
