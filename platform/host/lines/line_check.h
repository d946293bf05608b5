#pragma once
// Whether what a device name stands for may be a COM port's line, told before anything is
// opened: from stat of the name (through its links), the kernel's list of terminal drivers
// (/proc/tty/drivers), its consoles (/proc/consoles, /sys/class/tty/console/active) and its
// pseudo-terminal file systems (/proc/self/mountinfo). Only a terminal line passes: a serial
// port, a USB serial adapter, a pseudo-terminal's slave. Never the pseudo-terminal
// multiplexer (each open makes a new terminal that nobody holds) nor a kernel console (the
// system writes its messages there and people log in on it), whatever name leads to them.
// Read under a root folder, "/" on the host, so that tests can hand in made-up tables.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace pc::host {

enum class NodeKind {
    terminal_line,
    regular_file,
    directory,
    fifo,
    socket,
    block_device,
    other_character_device,  // /dev/null, /dev/urandom, ...
    multiplexer,             // /dev/ptmx, the ptmx of a devpts mount
    kernel_console,          // /dev/console, /dev/tty0, the virtual terminals, /proc/consoles
    own_terminal_alias,      // /dev/tty: whichever terminal is the opener's own
};

// What the node that stat found is, as a line behind a port.
NodeKind node_kind(const struct stat &node, const std::filesystem::path &root);

// Why the node cannot be a port's line, in the user's language; none for a terminal line and
// for /dev/tty, which the caller resolves to its own terminal.
std::optional<std::string> why_not_a_line(const struct stat &node,
                                          const std::filesystem::path &root);

// The device numbers of the kernel consoles (5:1, 4:0, what /dev/console is, the lines of
// /proc/consoles and the active console) and of the pseudo-terminal multiplexers.
std::set<dev_t> kernel_console_devices(const std::filesystem::path &root);
std::set<dev_t> multiplexer_devices(const std::filesystem::path &root);
bool is_kernel_console(dev_t rdev, const std::filesystem::path &root);

// Why the node cannot be taken as a line, as far as stat and /proc tell without opening it:
// it is no line (above), or it is the controlling terminal of some process (/dev/tty: of
// `self`). None when nothing stands in the way. The opener asks this before every open, and
// --help asks it of every port.
std::optional<std::string> why_not_taken(const struct stat &node, const std::filesystem::path &root,
                                         pid_t self);

// Who holds the line, for a reason that says it is held: the holder of its lock first, then
// a process that merely has it open ("process 1205 (picocom) holds its lock; process 1204
// (socat) has it open"). None when /proc shows neither.
std::optional<std::string> who_holds(const struct stat &node, const std::filesystem::path &root,
                                     pid_t self);

}  // namespace pc::host
