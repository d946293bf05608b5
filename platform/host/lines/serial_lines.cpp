// COM1 to COM4 as the machine's port configuration gives them: every value is parsed first,
// then opened; a port that cannot be had is reported once on standard error and left empty.

#include <cerrno>

#include <unistd.h>

#include "platform/host/process/host_clock.h"
#include "platform/host/lines/serial_lines.h"
#include "platform/host/lines/loop_line.h"
#include "platform/host/lines/port_config.h"
#include "platform/host/lines/rfc2217_line.h"
#include "platform/host/lines/tcp_line.h"
#include "platform/host/lines/tty_line.h"

namespace pc::host {
namespace {

// Messages may come while the user's terminal is in raw mode, where a line feed alone does
// not return the cursor.
void report_on_stderr(const std::string &message)
{
    const std::string text = message + (isatty(STDERR_FILENO) == 1 ? "\r\n" : "\n");
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // nowhere else to say it
        data += written;
        left -= static_cast<size_t>(written);
    }
}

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
    case PortKind::device:
        return as_serial_line(TtyLine::open(config.path, choice.label, report_on_stderr));
    case PortKind::tcp:
        return as_serial_line(
            TcpLine::open(config.host, config.port, choice.label, report_on_stderr, clock));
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
            report_on_stderr(choice.label + ": " + choice.config.error());
            continue;
        }
        Result<std::unique_ptr<SerialLine>> line = open_line(choice);
        if (line.ok())
            lines[index] = std::move(line.value());
        else
            report_on_stderr(choice.label + ": " + line.error());
    }
    return lines;
}

}  // namespace pc::host
