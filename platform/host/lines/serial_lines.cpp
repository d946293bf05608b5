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

namespace pc::host {
namespace {

namespace message {
constexpr const char *found = N_("%s (%s) found; set %s to choose another");
constexpr const char *console_passed_over = N_("%s passed over: it is a kernel console");
constexpr const char *not_set =
    N_("not set, and no free serial port found; set %s to a device, tcp:HOST:PORT, "
       "rfc2217:HOST:PORT or loop, in the environment or in %s");
}  // namespace message

template <typename Line>
Result<std::unique_ptr<SerialLine>> as_serial_line(Result<std::unique_ptr<Line>> opened)
{
    if (!opened.ok())
        return Failure{opened.error()};
    return std::unique_ptr<SerialLine>(std::move(opened.value()));
}

Result<std::unique_ptr<SerialLine>> open_line(const PortChoice &choice)
{
    const PortConfig &config = choice.config.value();
    HostClock clock;
    switch (config.kind) {
    case PortKind::none: return std::unique_ptr<SerialLine>{};
    case PortKind::loop: return std::unique_ptr<SerialLine>(std::make_unique<LoopLine>());
    case PortKind::device: return as_serial_line(TtyLine::open(config.path, choice.label, report));
    case PortKind::tcp:
        return as_serial_line(TcpLine::open(config.host, config.port, choice.label, report, clock));
    case PortKind::rfc2217:
        return open_rfc2217_line(config.host, std::to_string(config.port), choice.label);
    }
    return std::unique_ptr<SerialLine>{};
}

// "COM1: /dev/ttyUSB0 (FT232R USB UART, serial A1B2C3) found; set COM1 to choose another"
std::string found_news(const PortChoice &choice)
{
    return choice.name + ": " +
           tr(message::found, choice.config.value().path, choice.origin, choice.name);
}

// Why the port cannot be had, after its label, and after the file line that gave it.
std::string failure_news(const PortChoice &choice, const std::string &reason)
{
    const std::string news = choice.label + ": " + reason;
    return choice.source == PortSource::file ? choice.origin + ": " + news : news;
}

// "COM2: not set, and no free serial port found; set COM2=DEVICE (or ...)"
std::string unset_news(const PortChoice &choice)
{
    return choice.name + ": " + tr(message::not_set, choice.name, port_file_paths().front());
}

// A port set to none, by its variable or its file line: not there, and nothing to say.
bool chosen_none(const PortChoice &choice)
{
    return choice.source != PortSource::none && choice.config.ok() &&
           choice.config.value().kind == PortKind::none;
}

}  // namespace

// "COM1: /dev/ttyS0 passed over: it is a kernel console", once per run, with the first port
// that was left to the probe.
void tell_consoles_passed_over(const PortChoice &choice, const std::vector<std::string> &consoles)
{
    static bool told = false;
    if (told || (choice.source != PortSource::probe && choice.source != PortSource::none))
        return;
    told = true;
    for (const std::string &console : consoles)
        report(choice.name + ": " + tr(message::console_passed_over, console));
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
    if (choice.source == PortSource::probe)
        report(found_news(choice));
    Result<std::unique_ptr<SerialLine>> line = open_line(choice);
    if (line.ok())
        return std::move(line.value());
    report(failure_news(choice, line.error()));
    return nullptr;
}

std::array<SerialLineOpener, 4> serial_line_openers(const PortTable &table)
{
    for (const std::string &problem : table.problems)
        report(problem);
    std::array<SerialLineOpener, 4> openers;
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
