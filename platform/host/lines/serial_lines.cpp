// COM1 to COM4 as the port table gives them, each opened when the program first reaches for
// it; a port that cannot be had is reported once on standard error and left empty.

#include "platform/host/lines/serial_lines.h"

#include "platform/host/lines/loop_line.h"
#include "platform/host/lines/port_config.h"
#include "platform/host/lines/rfc2217_line.h"
#include "platform/host/lines/tcp_line.h"
#include "platform/host/lines/tty_line.h"
#include "platform/host/process/host_clock.h"
#include "platform/host/process/report.h"
#include "platform/host/process/translate.h"
#include "platform/posix/outside_text.h"

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>

namespace pc::host {
namespace {

namespace message {
constexpr const char *from_variable = N_("from the variable %s");
constexpr const char *from_file = N_("from %s");
constexpr const char *found = N_("found; set %s to choose another");
constexpr const char *console_passed_over = N_("%s passed over: it is a kernel console");
constexpr const char *not_set =
    N_("not set, and no free serial port found; set %s to a device, tcp:HOST:PORT, "
       "rfc2217:HOST:PORT or loop, in the environment or in %s");
constexpr const char *no_ports =
    N_("no serial port: none is set and none was found; set COM1 to COM4 to a device, "
       "tcp:HOST:PORT, rfc2217:HOST:PORT or loop, in the environment or in %s");
constexpr const char *all_none =
    N_("no serial port: COM1 to COM4 are all set to none; set one to a device, "
       "tcp:HOST:PORT, rfc2217:HOST:PORT or loop, in the environment or in %s");
}  // namespace message

template <typename Line>
Result<std::unique_ptr<SerialLine>> as_serial_line(Result<std::unique_ptr<Line>> opened)
{
    if (!opened.ok())
        return Failure{opened.error()};
    return std::unique_ptr<SerialLine>(std::move(opened.value()));
}

// The line names itself in its reports by the port's label, shown safely.
Result<std::unique_ptr<SerialLine>> open_line(const PortChoice &choice)
{
    const PortConfig &config = choice.config.value();
    const std::string label = posix::shown_safely(choice.label);
    HostClock clock;
    switch (config.kind) {
    case PortKind::none: return std::unique_ptr<SerialLine>{};
    case PortKind::loop: return std::unique_ptr<SerialLine>(std::make_unique<LoopLine>());
    case PortKind::device: return as_serial_line(TtyLine::open(config.path, label, report));
    case PortKind::tcp:
        return as_serial_line(TcpLine::open(config.host, config.port, label, report, clock));
    case PortKind::rfc2217:
        return open_rfc2217_line(config.host, std::to_string(config.port), label);
    }
    return std::unique_ptr<SerialLine>{};
}

// A file under the user's home folder as ~/...
std::string short_path(const std::string &path)
{
    const char *home = std::getenv("HOME");
    const std::string folder = home && *home ? std::string(home) + "/" : std::string();
    if (folder.size() > 1 && path.starts_with(folder))
        return "~/" + path.substr(folder.size());
    return path;
}

std::string source_news(const PortChoice &choice)
{
    switch (choice.source) {
    case PortSource::variable: return tr(message::from_variable, choice.name);
    case PortSource::file:
        return tr(message::from_file, posix::shown_safely(short_path(choice.origin)));
    case PortSource::probe: return tr(message::found, choice.name);
    case PortSource::none: break;
    }
    return {};
}

// What stands behind a device port, as /sys tells: what the probe found, else the same words
// for a set device.
std::optional<std::string> device_description(const PortChoice &choice)
{
    if (choice.source == PortSource::probe)
        return choice.origin;
    struct stat node {};
    if (::stat(choice.config.value().path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode))
        return std::nullopt;
    return serial_line_description("/", node.st_rdev);
}

// Why the port cannot be had, after its label, and after the file line that gave it.
std::string failure_news(const PortChoice &choice, const std::string &reason)
{
    const std::string news = posix::shown_safely(choice.label) + ": " + reason;
    return choice.source == PortSource::file ? posix::shown_safely(choice.origin) + ": " + news
                                             : news;
}

// "COM2: not set, and no free serial port found; set COM2=DEVICE (or ...)"
std::string unset_news(const PortChoice &choice)
{
    return choice.name + ": " +
           tr(message::not_set, choice.name, posix::shown_safely(port_file_paths().front()));
}

// A port set to none, by its variable or its file line: not there, and nothing to say.
bool chosen_none(const PortChoice &choice)
{
    return choice.source != PortSource::none && choice.config.ok() &&
           choice.config.value().kind == PortKind::none;
}

}  // namespace

// "COM2: /dev/ttyUSB0 (FT232R USB UART, serial A1B2C3), from ~/.config/serial-tools/ports:3",
// "COM1: /dev/ttyS1 (16550A UART), found; set COM1 to choose another"
std::string line_in_use_news(const PortChoice &choice)
{
    const PortConfig &config = choice.config.value();
    std::string news = choice.name + ": " + posix::shown_safely(port_value_text(config));
    if (config.kind == PortKind::device) {
        if (const std::optional<std::string> description = device_description(choice))
            news += " (" + *description + ")";
    }
    return news + ", " + source_news(choice);
}

// "COM1: /dev/ttyS0 passed over: it is a kernel console", once per run, with the first port
// that was left to the probe.
void tell_consoles_passed_over(const PortChoice &choice, const std::vector<std::string> &consoles)
{
    static bool told = false;
    if (told || (choice.source != PortSource::probe && choice.source != PortSource::none))
        return;
    told = true;
    for (const std::string &console : consoles)
        report(choice.name + ": " + tr(message::console_passed_over, posix::shown_safely(console)));
}

std::unique_ptr<SerialLine> open_serial_line(const PortChoice &choice)
{
    if (!choice.config.ok()) {
        report(failure_news(choice, choice.config.error()));
        return nullptr;
    }
    if (choice.source == PortSource::none) {
        report(unset_news(choice));
        return nullptr;
    }
    Result<std::unique_ptr<SerialLine>> line = open_line(choice);
    if (!line.ok()) {
        report(failure_news(choice, line.error()));
        return nullptr;
    }
    report(line_in_use_news(choice));
    return std::move(line.value());
}

bool has_any_port(const PortTable &table)
{
    return std::any_of(table.ports.begin(), table.ports.end(), [](const PortChoice &choice) {
        return choice.source != PortSource::none && !chosen_none(choice);
    });
}

// No port at all: every one set to none, or none set and none found (a console the probe
// passed over is said then, since it may be the port the user looked for).
void tell_no_port(const PortTable &table)
{
    const std::string file = posix::shown_safely(port_file_paths().front());
    if (std::all_of(table.ports.begin(), table.ports.end(), chosen_none)) {
        report(tr(message::all_none, file));
        return;
    }
    for (const std::string &console : table.consoles_passed_over)
        report(tr(message::console_passed_over, posix::shown_safely(console)));
    report(tr(message::no_ports, file));
}

std::array<SerialLineOpener, 4> serial_line_openers(const PortTable &table)
{
    for (const std::string &problem : table.problems)
        report(problem);
    std::array<SerialLineOpener, 4> openers;
    if (!has_any_port(table)) {
        tell_no_port(table);
        return openers;
    }
    for (int index = 0; index < com_port_count; ++index) {
        const PortChoice &choice = table.ports[index];
        if (!chosen_none(choice))
            openers[index] = [choice, consoles = table.consoles_passed_over] {
                tell_consoles_passed_over(choice, consoles);
                return open_serial_line(choice);
            };
    }
    return openers;
}

}  // namespace pc::host
