#include "platform/host/program_help.h"

#include <cstdio>
#include <cstring>

#include "platform/host/lines/port_config.h"
#include "platform/host/process/translate.h"
#include "platform/program_about.h"

namespace pc::host {
namespace {

constexpr const char *version = SERIAL_TOOLS_VERSION;

constexpr const char *ports_text =
    N_("  The virtual PC's COM1 to COM4 are wired to host lines by one environment\n"
       "  variable each, read at start-up: a device path (/dev/ttyUSB0, /dev/pts/3),\n"
       "  tcp:HOST:PORT, rfc2217:HOST:PORT, loop or none. An unset one takes the next\n"
       "  of the host's own on-board UARTs (/dev/ttyS0, /dev/ttyS1, ...).\n");

std::string network_address(const PortConfig &config)
{
    const bool ipv6 = config.host.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + config.host + "]" : config.host;
    return host + ":" + std::to_string(config.port);
}

std::string what_is_behind(const PortChoice &choice)
{
    if (!choice.config.ok())
        return tr("cannot be used: %s", choice.config.error());
    const PortConfig &config = choice.config.value();
    switch (config.kind) {
    case PortKind::device: return tr("serial device %s", config.path);
    case PortKind::tcp: return tr("raw TCP serial server %s", network_address(config));
    case PortKind::rfc2217:
        return tr("remote serial port with port control %s", network_address(config));
    case PortKind::loop: return tr("loop-back plug");
    case PortKind::none: break;
    }
    return choice.label == choice.name ? tr("no port (unset, no on-board UART left)")
                                       : tr("no port");
}

void print_section(const char *heading, const std::string &body)
{
    std::printf("\n%s\n%s", heading, body.c_str());
}

void print_help()
{
    std::fputs(tr(program_about.description), stdout);
    print_section(tr("Serial ports:"), tr(ports_text));
    print_section(tr("Keys:"), tr(program_about.keys));
    print_section(tr("Exit statuses:"), tr(program_about.statuses));
    std::string table;
    for (const std::string &line : describe_ports())
        table += "  " + line + "\n";
    print_section(tr("The ports of this machine now:"), table);
}

}  // namespace

std::vector<std::string> describe_ports()
{
    const auto find_onboard = [] { return find_onboard_uarts(has_real_uart); };
    std::vector<std::string> lines;
    for (const PortChoice &choice : choose_ports(port_values_from_environment(), find_onboard))
        lines.push_back(choice.label + ": " + what_is_behind(choice));
    return lines;
}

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
