#pragma once
// Who else uses a terminal device, as /proc tells: the processes whose controlling terminal it
// is (a person's shell, editor or login), and the processes that hold it open. Read under a
// root folder, "/" on the host, so that tests can hand in a made-up tree.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pc::host {

struct ProcessName {
    pid_t pid = 0;
    std::string command;  // as /proc/PID/stat has it ("bash")
    bool operator==(const ProcessName &) const = default;
};

// A device number in the kernel's own encoding (/proc/PID/stat's tty_nr, TIOCGDEV).
dev_t device_from_kernel_number(unsigned long encoded);

// "process 1234 (bash)", the name shown safely (a process sets it for itself)
std::string describe_process(const ProcessName &process);

// A process whose controlling terminal is the device `rdev`: the session leader when one has
// it, otherwise the process of the lowest number. None when no process has it.
std::optional<ProcessName> terminal_owner(const std::filesystem::path &root, dev_t rdev);

// The processes other than `self` that hold the character device `rdev` open, by whatever
// name they opened it, in order of number. A process whose descriptors cannot be read
// (another user's) is not seen.
std::vector<ProcessName> device_holders(const std::filesystem::path &root, dev_t rdev, pid_t self);

// The processes other than `self` that hold a lock (flock, fcntl, open file description) on
// the node `inode` of the file system `fs_device`, as /proc/locks lists them, in its order.
std::vector<ProcessName> lock_holders(const std::filesystem::path &root, dev_t fs_device,
                                      ino_t inode, pid_t self);

// The controlling terminal of `self` (what /dev/tty stands for); none when it has none.
std::optional<dev_t> own_terminal(const std::filesystem::path &root, pid_t self);

}  // namespace pc::host
