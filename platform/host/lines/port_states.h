#pragma once
// The ports as they stand now, for --help: what stands behind each COM port and whether it
// can be had, and the serial ports the probe looks at, each with what /sys says of it. Told
// with the same checks the opener makes, from stat, /proc and /sys alone: nothing is opened,
// locked or changed. Read under a root folder, "/" on the host.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/host/lines/port_config.h"
#include "platform/host/lines/port_probe.h"

namespace pc::host {

// One line per port: "COM1: /dev/ttyUSB0 (FT232R USB UART, serial A1B2C3), from the variable
// COM1; free now", "COM2: /dev/ttyS0, from ~/.config/serial-tools/ports:3; not usable: a
// kernel console", "COM3: /dev/pts/4, from the variable COM3; in use: process 1205
// (picocom) holds its lock"; then the port file's lines that name no port, with file:line.
std::vector<std::string> describe_port_states(const PortTable &table,
                                              const std::filesystem::path &root, pid_t self);

// One line per candidate of the probe, in its order: "/dev/ttyS0 (16550A UART): a kernel
// console"; a single line saying so when there is none.
std::vector<std::string> describe_probe_candidates(const std::vector<ProbeCandidate> &candidates);

}  // namespace pc::host
