#include "platform/host/lines/port_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace pc::host {
namespace {

constexpr std::string_view tcp_prefix = "tcp:";
constexpr std::string_view rfc2217_prefix = "rfc2217:";
constexpr int onboard_scan_limit = 32;  // /dev/ttyS0 to /dev/ttyS31

// What is wrong with a value.
namespace message {
constexpr std::string_view empty =
    "empty (a device path, tcp:HOST:PORT, rfc2217:HOST:PORT, loop or none)";
constexpr std::string_view no_port = "no port (HOST:PORT)";
constexpr std::string_view no_host = "no host (HOST:PORT)";
constexpr std::string_view port_range = " (1 to 65535)";  // after "bad port N"
constexpr std::string_view unclosed_bracket = "no ] after the IPv6 address";
constexpr std::string_view bare_ipv6 = "an IPv6 address goes in brackets ([ADDRESS]:PORT)";
}  // namespace message

Failure bad(std::string_view reason) { return Failure{std::string(reason)}; }

Result<uint16_t> parse_tcp_port(std::string_view text)
{
    if (text.empty())
        return bad(message::no_port);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
        return bad("bad port " + std::string(text) + std::string(message::port_range));
    return static_cast<uint16_t>(value);
}

struct HostAndPort {
    std::string_view host;
    std::string_view port;
};

// HOST:PORT or [IPV6]:PORT.
Result<HostAndPort> split_address(std::string_view address)
{
    if (address.starts_with('[')) {
        const size_t close = address.find(']');
        if (close == std::string_view::npos)
            return bad(message::unclosed_bracket);
        if (close + 1 >= address.size() || address[close + 1] != ':')
            return bad(message::no_port);
        return HostAndPort{address.substr(1, close - 1), address.substr(close + 2)};
    }
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return bad(message::no_port);
    const std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
        return bad(message::bare_ipv6);
    return HostAndPort{host, address.substr(colon + 1)};
}

Result<PortConfig> parse_network(PortKind kind, std::string_view address)
{
    Result<HostAndPort> parts = split_address(address);
    if (!parts.ok())
        return Failure{parts.error()};
    if (parts.value().host.empty())
        return bad(message::no_host);
    Result<uint16_t> port = parse_tcp_port(parts.value().port);
    if (!port.ok())
        return Failure{port.error()};
    return network_port(kind, std::string(parts.value().host), port.value());
}

std::string onboard_path(int index) { return "/dev/ttyS" + std::to_string(index); }

// The serial core's own record of the UART type, read without opening the port (opening one
// would raise its DTR and RTS).
std::optional<int> sysfs_uart_type(int index)
{
    std::ifstream file("/sys/class/tty/ttyS" + std::to_string(index) + "/type");
    int type = 0;
    if (file >> type)
        return type;
    return std::nullopt;
}

bool ioctl_reports_uart(int index)
{
    const Fd fd(::open(onboard_path(index).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    serial_struct info{};
    return fd.valid() && ::ioctl(fd.get(), TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
}

bool named_by_a_variable(const std::string &path, const PortValues &values)
{
    return std::any_of(values.begin(), values.end(),
                       [&](const std::optional<std::string> &value) { return value == path; });
}

}  // namespace

PortConfig device_port(std::string path)
{
    PortConfig config;
    config.kind = PortKind::device;
    config.path = std::move(path);
    return config;
}

PortConfig loop_port()
{
    PortConfig config;
    config.kind = PortKind::loop;
    return config;
}

PortConfig network_port(PortKind kind, std::string host, uint16_t port)
{
    PortConfig config;
    config.kind = kind;
    config.host = std::move(host);
    config.port = port;
    return config;
}

Result<PortConfig> parse_port_config(std::string_view value)
{
    if (value.empty())
        return bad(message::empty);
    if (value == "none")
        return PortConfig{};
    if (value == "loop")
        return loop_port();
    if (value.starts_with(tcp_prefix))
        return parse_network(PortKind::tcp, value.substr(tcp_prefix.size()));
    if (value.starts_with(rfc2217_prefix))
        return parse_network(PortKind::rfc2217, value.substr(rfc2217_prefix.size()));
    return device_port(std::string(value));
}

std::array<PortChoice, com_port_count> choose_ports(const PortValues &values,
                                                    const UartFinder &find_onboard)
{
    std::array<PortChoice, com_port_count> choices;
    std::vector<std::string> onboard;
    bool onboard_listed = false;
    size_t next_onboard = 0;
    for (int index = 0; index < com_port_count; ++index) {
        const std::string name = "COM" + std::to_string(index + 1);
        PortChoice &choice = choices[index];
        choice.name = name;
        if (values[index]) {
            choice.label = name + "=" + *values[index];
            choice.config = parse_port_config(*values[index]);
            continue;
        }
        if (!onboard_listed) {
            onboard = find_onboard();
            std::erase_if(onboard, [&](const std::string &path) {
                return named_by_a_variable(path, values);
            });
            onboard_listed = true;
        }
        choice.label = name;
        if (next_onboard < onboard.size()) {
            const std::string &path = onboard[next_onboard++];
            choice.label = name + " (unset, found " + path + ")";
            choice.config = device_port(path);
        }
    }
    return choices;
}

PortValues port_values_from_environment()
{
    PortValues values;
    for (int index = 0; index < com_port_count; ++index) {
        const std::string name = "COM" + std::to_string(index + 1);
        if (const char *value = std::getenv(name.c_str()))
            values[index] = value;
    }
    return values;
}

std::vector<std::string> find_onboard_uarts(const std::function<bool(int index)> &is_real_uart)
{
    std::vector<std::string> found;
    for (int index = 0; index < onboard_scan_limit && found.size() < com_port_count; ++index) {
        if (is_real_uart(index))
            found.push_back(onboard_path(index));
    }
    return found;
}

bool has_real_uart(int index)
{
    if (const std::optional<int> type = sysfs_uart_type(index))
        return *type != PORT_UNKNOWN;
    return ioctl_reports_uart(index);
}

}  // namespace pc::host
