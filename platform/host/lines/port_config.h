#pragma once
// The machine's port configuration, as a PC's BIOS setup would hold it: which host line stands
// behind each of COM1 to COM4. One environment variable per port gives it; an unset one takes
// the next of the host's own on-board UARTs. Everything here is plain values, parsed before
// anything is opened.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/posix/result.h"

namespace pc::host {

inline constexpr int com_port_count = 4;

enum class PortKind { none, device, tcp, rfc2217, loop };

struct PortConfig {
    PortKind kind = PortKind::none;
    std::string path;   // device: a serial port, a USB adapter, a pseudo-terminal's slave
    std::string host;   // tcp, rfc2217: a name or an address (an IPv6 one without brackets)
    uint16_t port = 0;  // tcp, rfc2217: 1 to 65535
    bool operator==(const PortConfig &) const = default;
};

PortConfig device_port(std::string path);
PortConfig loop_port();
PortConfig network_port(PortKind kind, std::string host, uint16_t port);

// One value: a device path, tcp:HOST:PORT, rfc2217:HOST:PORT, loop or none.
Result<PortConfig> parse_port_config(std::string_view value);

// What stands behind one COM port, before it is opened.
struct PortChoice {
    std::string name;   // "COM2"
    std::string label;  // names the port and its value in messages: "COM2=/dev/ttyUSB0"
    Result<PortConfig> config = PortConfig{};
};

using PortValues = std::array<std::optional<std::string>, com_port_count>;
using UartFinder = std::function<std::vector<std::string>()>;

// The ports from the variables' values (nullopt: unset). Unset ports take the on-board UARTs
// that no variable names, in order; `find_onboard` is asked only when a port is unset.
std::array<PortChoice, com_port_count> choose_ports(const PortValues &values,
                                                    const UartFinder &find_onboard);

// COM1 to COM4 from the environment.
PortValues port_values_from_environment();

// /dev/ttyS0, /dev/ttyS1, ... for which `is_real_uart` holds, in order, at most four.
std::vector<std::string> find_onboard_uarts(const std::function<bool(int index)> &is_real_uart);
// Whether the serial driver reports a real UART (not PORT_UNKNOWN) behind /dev/ttyS`index`.
bool has_real_uart(int index);

}  // namespace pc::host
