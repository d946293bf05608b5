#pragma once
// The machine's port configuration, as a PC's BIOS setup would hold it: which host line stands
// behind each of COM1 to COM4. One environment variable per port gives it; for an unset one a
// port file may, and otherwise the probe finds the host's own serial ports. Everything here is
// plain values, read before anything is opened.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/lines/port_probe.h"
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
// Whether a value names the device at `path`, itself or through links.
bool names_same_device(const std::string &value, const std::string &path);

// The value that stands for `config`, as parse_port_config reads it back.
std::string port_value_text(const PortConfig &config);

// Where a port's value came from: its variable, a port file, the probe, or nowhere.
enum class PortSource { variable, file, probe, none };

using PortValues = std::array<std::optional<std::string>, com_port_count>;

// COM1 to COM4 from the environment.
PortValues port_values_from_environment();

// --- The port file -------------------------------------------------------------------------
// COMn=VALUE lines (the same values as the variables), blank lines and # comments, and a
// trace=FILE line that names where a line trace goes.

// A value from a port file, with where it was written.
struct PortFileValue {
    std::string value;    // "tcp:host:4001"
    std::string origin;   // "/home/ana/.config/serial-tools/ports:3"
    std::string problem;  // why the line is not taken; empty when it is
    bool operator==(const PortFileValue &) const = default;
};

struct PortFile {
    std::array<std::optional<PortFileValue>, com_port_count> ports;
    std::optional<PortFileValue> trace;
    std::vector<std::string> problems;  // lines that name no port: "ORIGIN: reason"
};

// One file's text; `path` names it in the origins. A line longer than 4 KiB is not taken; a
// name given more than once is taken from none of its lines, and each repeat is reported
// against the first line that gave it.
PortFile parse_port_file(std::string_view text, const std::string &path);
// A port file's text: none when it is not there; a failure, with its reason, when it cannot be
// taken: not a regular file (a folder, a FIFO, a device), unreadable, or longer than 64 KiB.
// It is looked at before it is opened, opened without waiting, and never read past the limit.
Result<std::optional<std::string>> read_port_file(const std::string &path);
// The files in order: the first that gives a port (or the trace) gives it. A file that is not
// there gives nothing; one that cannot be taken gives a problem and nothing else.
PortFile read_port_files(const std::vector<std::string> &paths);
// $XDG_CONFIG_HOME/serial-tools/ports (by default ~/.config/serial-tools/ports), then
// /etc/serial-tools/ports.
std::vector<std::string> port_file_paths();

// --- The port table ------------------------------------------------------------------------

// What stands behind one COM port, before it is opened.
struct PortChoice {
    std::string name;   // "COM2"
    std::string label;  // names the port and its value in messages: "COM2=/dev/ttyUSB0"
    PortSource source = PortSource::none;
    std::string origin;  // file: "PATH:LINE"; probe: what was found ("16550A UART")
    Result<PortConfig> config = PortConfig{};
};

// The machine's whole port configuration, as one value.
struct PortTable {
    std::array<PortChoice, com_port_count> ports;
    std::optional<PortFileValue> trace;  // a trace=FILE line of a port file
    std::vector<std::string> problems;   // port file lines that name no port
    // Serial ports the probe passed over as kernel consoles, told with the first port that the
    // probe found or could not find.
    std::vector<std::string> consoles_passed_over;
};

using PortFinder = std::function<std::vector<FoundPort>()>;

// A variable overrides the file, the file overrides the probe. `find` is asked only when a
// port has neither; what it finds that a variable or the file names is passed over.
PortTable choose_ports(const PortValues &values, const PortFile &file, const PortFinder &find);

// The table of this host: the variables, the port files and the probe of /sys, /proc and /dev.
// Nothing is opened.
PortTable read_port_table();

// --- The line trace ------------------------------------------------------------------------

inline constexpr const char *trace_variable = "SERIAL_TRACE";

// Where the line trace goes: `variable` (SERIAL_TRACE's value) when it is set and not empty,
// else the port file's trace line; nothing when neither names a file. A trace line that the
// file cannot give (given twice) fails with where it was written and why.
Result<std::optional<std::string>> trace_file(const PortTable &table, const char *variable);

// The table in words, one line per port: what it is wired to and where that came from.
std::vector<std::string> describe_port_table(const PortTable &table);
std::vector<std::string> describe_port_table();  // of read_port_table()

}  // namespace pc::host
