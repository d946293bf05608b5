#include "platform/host/program_help.h"

#include <cstdio>
#include <cstring>

#include "platform/host/lines/port_config.h"
#include "platform/host/process/translate.h"
#include "platform/host/status_list.h"
#include "platform/program_about.h"

namespace pc::host {
namespace {

constexpr const char *version = SERIAL_TOOLS_VERSION;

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
       "  settings and the modem lines, into FILE (- for standard error).\n");

void print_section(const char *heading, const std::string &body)
{
    std::printf("\n%s\n%s", heading, body.c_str());
}

void print_help()
{
    std::fputs(tr(program_about.description), stdout);
    print_section(tr("Serial ports:"), tr(ports_text));
    print_section(tr("Line trace:"), tr(trace_text));
    print_section(tr("Keys:"), tr(program_about.keys));
    print_section(tr("Exit statuses:"), status_list(program_about.statuses));
    std::string table;
    for (const std::string &line : describe_ports())
        table += "  " + line + "\n";
    print_section(tr("The ports of this machine now:"), table);
}

}  // namespace

std::vector<std::string> describe_ports() { return describe_port_table(); }

bool answer_help_or_version(int argc, char **argv)
{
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
