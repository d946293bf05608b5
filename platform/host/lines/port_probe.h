#pragma once
// Finding the serial ports of the host for the COM ports no one has set, as a BIOS finds its
// ports: the on-board UARTs first, then the USB serial adapters, as a PC numbers an added card
// after the built-in ones. Never found: a UART that is a kernel console, a line some other
// program holds open or uses as its terminal. USB strings are shown safely. Everything is
// read from /sys, /proc and /dev under a root folder ("/" on the host), without opening any
// device.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pc::host {

struct FoundPort {
    std::string path;         // "/dev/ttyUSB0"
    std::string description;  // "FT232R USB UART, serial A1B2C3", "16550A UART"
    bool operator==(const FoundPort &) const = default;
};

// What kind of serial device a tty is, as the kernel tells: its driver and, for a USB device
// that has one, the serial number. A device that comes back under the same name is taken again
// only when it is of the same kind.
struct SerialDeviceKind {
    std::string driver;      // "ftdi_sio", "cdc_acm", "port"
    std::string usb_serial;  // empty where the device has none
    bool operator==(const SerialDeviceKind &) const = default;
};
// The kind of the tty `name` ("ttyUSB0"); none when /sys does not list it.
std::optional<SerialDeviceKind> serial_device_kind(const std::filesystem::path &root,
                                                   const std::string &name);

// The on-board UARTs (ttyS0 to ttyS31 of a known type, in order), then the USB adapters
// (ttyUSB*, ttyACM*) in the order of their /dev/serial/by-path names, then of their by-id
// names, then of their own; `self` (this process) does not count as another holder.
std::vector<FoundPort> probe_serial_ports(const std::filesystem::path &root, pid_t self);
// Every serial port the probe looks at, in its order, and why it passes one over (a kernel
// console, some process's terminal, a line another program holds); none for a free one.
struct ProbeCandidate {
    FoundPort port;
    std::optional<std::string> passed_over;
};
std::vector<ProbeCandidate> probe_candidates(const std::filesystem::path &root, pid_t self);

// What /sys tells of the serial line `rdev` ("FT232R USB UART, serial A1B2C3", "16550A
// UART"); none for a line it does not describe (a pseudo-terminal).
std::optional<std::string> serial_line_description(const std::filesystem::path &root, dev_t rdev);

// The serial ports the probe passes over because they are kernel consoles ("/dev/ttyS0"), in
// the probe's order, so that the user learns why a port was not taken.
std::vector<std::string> kernel_console_ports(const std::filesystem::path &root);

}  // namespace pc::host
