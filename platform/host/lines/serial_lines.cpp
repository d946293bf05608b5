// COM1 to COM4 as the machine's port configuration gives them: every value is parsed first,
// then opened; a port that cannot be had is reported once on standard error and left empty.

#include "platform/host/lines/serial_lines.h"

#include "platform/host/lines/loop_line.h"
#include "platform/host/lines/port_config.h"
#include "platform/host/lines/rfc2217_line.h"
#include "platform/host/lines/tcp_line.h"
#include "platform/host/lines/tty_line.h"
#include "platform/host/process/host_clock.h"
#include "platform/host/process/report.h"

namespace pc::host {
namespace {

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
        // Reports for itself, and keeps trying a server that is not there yet.
        return make_rfc2217_line(config.host, std::to_string(config.port), choice.name);
    }
    return std::unique_ptr<SerialLine>{};
}

}  // namespace

std::array<std::unique_ptr<SerialLine>, 4> make_serial_lines()
{
    const auto find_onboard = [] { return find_onboard_uarts(has_real_uart); };
    std::array<PortChoice, com_port_count> choices =
        choose_ports(port_values_from_environment(), find_onboard);
    std::array<std::unique_ptr<SerialLine>, 4> lines;
    for (int index = 0; index < com_port_count; ++index) {
        const PortChoice &choice = choices[index];
        if (!choice.config.ok()) {
            report(choice.label + ": " + choice.config.error());
            continue;
        }
        Result<std::unique_ptr<SerialLine>> line = open_line(choice);
        if (line.ok())
            lines[index] = std::move(line.value());
        else
            report(choice.label + ": " + line.error());
    }
    return lines;
}

}  // namespace pc::host
