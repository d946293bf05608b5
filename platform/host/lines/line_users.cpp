/*
 * Finds the processes that use a terminal by walking the numbered folders of /proc and by reading
 * the kernel's list of locks. The controlling terminal comes from each process's stat file and is
 * decoded into an ordinary device number for comparing; open descriptors are compared by the
 * device they lead to. Processes come and go during a walk, so one whose files cannot be read is
 * passed over, and one already found keeps its number with "?" for a name.
 */
#include "platform/host/lines/line_users.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/posix/outside_text.h"
#include "platform/posix/text_file.h"

namespace pc::host {
namespace {

namespace fs = std::filesystem;

// What one stat file tells of a process. A process whose session equals its own number is the
// leader of that session.
struct ProcessTerminal {
    ProcessName name;
    pid_t session = 0;
    unsigned long tty_nr = 0;  // the kernel's encoding of the controlling terminal; 0: none
};

// Picks the processes out of the entries of /proc: "1205" is one, while "self", "locks", "12a" and
// "0" are not.
std::optional<pid_t> process_number(const std::string &name)
{
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

// The whole field must be one number. A minus sign is accepted for a signed Number such as pid_t
// and refused for an unsigned one.
template <typename Number>
bool read_field(std::string_view field, Number &value)
{
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc{} && end == field.data() + field.size();
}

// /proc/PID/stat: "PID (COMMAND) STATE PPID PGRP SESSION TTY_NR ..."; the command may hold
// spaces and parentheses itself, so it ends at the last ')'.
std::optional<ProcessTerminal> read_process_terminal(const fs::path &stat_file, pid_t pid)
{
    const std::optional<std::string> content = posix::read_file(stat_file);
    if (!content || content->empty())
        return std::nullopt;
    const std::string text(posix::first_line_of(*content));
    const size_t open = text.find('(');
    // With "12 (a) b) S ..." the first '(' and the last ')' give the command "a) b"; stopping at
    // the first ')' would shift each field after it.
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ProcessTerminal process;
    process.name = ProcessName{pid, text.substr(open + 1, close - open - 1)};
    // STATE PPID PGRP SESSION TTY_NR
    const std::vector<std::string_view> fields =
        posix::words_of(std::string_view(text).substr(close + 1));
    // Counted from the state as 0, the session is field 3 and the terminal field 4. In "1205
    // (bash) S 1204 1205 1205 34816" they are 1205 and 34816.
    if (fields.size() < 5 || !read_field(fields[3], process.session) ||
        !read_field(fields[4], process.tty_nr))
        return std::nullopt;
    return process;
}

// Visits the processes in the order the directory gives them, which is not specified; a caller
// that needs an order must sort or compare. A folder that cannot be opened gives no visits.
template <typename Visit>
void for_each_process(const fs::path &root, Visit visit)
{
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(root / "proc", error)) {
        if (const std::optional<pid_t> pid = process_number(entry.path().filename().string()))
            visit(*pid, entry.path());
    }
}

bool holds_open(const fs::path &process_folder, dev_t rdev)
{
    std::error_code error;
    for (const fs::directory_entry &fd : fs::directory_iterator(process_folder / "fd", error)) {
        struct stat opened {};
        // stat follows the descriptor's link to the opened file, so the name used to open it plays
        // no part. Other files are ruled out first because st_rdev means nothing for them.
        if (::stat(fd.path().c_str(), &opened) == 0 && S_ISCHR(opened.st_mode) &&
            opened.st_rdev == rdev)
            return true;
    }
    return false;
}

// The process may have ended since it was found; its number is still worth reporting.
ProcessName name_of(const fs::path &root, pid_t pid)
{
    const fs::path folder = root / "proc" / std::to_string(pid);
    const std::optional<ProcessTerminal> process = read_process_terminal(folder / "stat", pid);
    return process ? process->name : ProcessName{pid, "?"};
}

// "1: FLOCK  ADVISORY  WRITE 1205 00:05:87 0 EOF": the holder, if the lock is on the node
// (the file system's number in hexadecimal, the inode in decimal). A waiter ("1: -> FLOCK")
// holds nothing.
std::optional<pid_t> lock_holder(std::string_view line, dev_t fs_device, ino_t inode)
{
    const std::vector<std::string_view> words = posix::words_of(line);
    if (words.size() < 6 || words[1] == "->")
        return std::nullopt;
    // Split on blanks, the fifth word is the process and the sixth the node. "00:05:87" is device
    // 0:5, inode 87; the first two parts are hexadecimal, so "1f" there is 31.
    const std::string_view node = words[5];
    const size_t first = node.find(':');
    const size_t second = node.find(':', first + 1);
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long long inode_number = 0;
    pid_t pid = 0;
    // The colons are checked before anything else, since the conversions after them build pointers
    // from both positions.
    if (first == std::string_view::npos || second == std::string_view::npos ||
        std::from_chars(node.data(), node.data() + first, major_number, 16).ec != std::errc{} ||
        std::from_chars(node.data() + first + 1, node.data() + second, minor_number, 16).ec !=
            std::errc{} ||
        !read_field(node.substr(second + 1), inode_number) || !read_field(words[4], pid))
        return std::nullopt;
    // A process number of 0 or below stands for no process, so such a lock has no holder to name.
    if (makedev(major_number, minor_number) != fs_device || inode_number != inode || pid <= 0)
        return std::nullopt;
    return pid;
}

bool by_number(const ProcessName &a, const ProcessName &b) { return a.pid < b.pid; }

}  // namespace

dev_t device_from_kernel_number(unsigned long encoded)
{
    // The major is in bits 8 to 19, the minor's low byte in bits 0 to 7 and the rest of the minor
    // from bit 20 up. 34816 (0x8800) gives 136:0, and 0x108805 gives 136:261: the shift by 12
    // brings bit 20 down to bit 8, beside the low byte.
    const unsigned major_number = (encoded >> 8) & 0xfff;
    const unsigned minor_number = (encoded & 0xff) | ((encoded >> 12) & 0xfff00);
    return makedev(major_number, minor_number);
}

std::string describe_process(const ProcessName &process)
{
    return "process " + std::to_string(process.pid) + " (" + posix::shown_safely(process.command) +
           ")";
}

std::optional<ProcessName> terminal_owner(const fs::path &root, dev_t rdev)
{
    std::vector<ProcessName> users;
    std::optional<ProcessName> leader;
    for_each_process(root, [&](pid_t pid, const fs::path &folder) {
        const std::optional<ProcessTerminal> process = read_process_terminal(folder / "stat", pid);
        // Zero is tested by itself because it means no terminal, but would decode to the device
        // 0:0.
        if (!process || process->tty_nr == 0 || device_from_kernel_number(process->tty_nr) != rdev)
            return;
        users.push_back(process->name);
        // Of several leaders the lowest number wins, so the answer does not depend on the order of
        // the walk.
        if (process->session == pid && (!leader || pid < leader->pid))
            leader = process->name;
    });
    if (leader)
        return leader;
    if (users.empty())
        return std::nullopt;
    return *std::min_element(users.begin(), users.end(), by_number);
}

std::vector<ProcessName> device_holders(const fs::path &root, dev_t rdev, pid_t self)
{
    std::vector<ProcessName> holders;
    for_each_process(root, [&](pid_t pid, const fs::path &folder) {
        // The name is read just for the processes that hold the device, after the search of their
        // descriptors.
        if (pid != self && holds_open(folder, rdev))
            holders.push_back(name_of(root, pid));
    });
    std::sort(holders.begin(), holders.end(), by_number);
    return holders;
}

std::vector<ProcessName> lock_holders(const fs::path &root, dev_t fs_device, ino_t inode,
                                      pid_t self)
{
    std::vector<ProcessName> holders;
    const std::string text = posix::read_file(root / "proc/locks").value_or(std::string());
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view line = posix::first_line_of(rest);
        const std::optional<pid_t> pid = lock_holder(line, fs_device, inode);
        // A process may have several locks on the node; it is listed once, at the place of its
        // first.
        if (pid && *pid != self &&
            std::none_of(holders.begin(), holders.end(),
                         [&](const ProcessName &known) { return known.pid == *pid; }))
            holders.push_back(name_of(root, *pid));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    }
    return holders;
}

// `self` must be a process number as the /proc under `root` counts it.
std::optional<dev_t> own_terminal(const fs::path &root, pid_t self)
{
    const fs::path stat_file = root / "proc" / std::to_string(self) / "stat";
    const std::optional<ProcessTerminal> process = read_process_terminal(stat_file, self);
    if (!process || process->tty_nr == 0)
        return std::nullopt;
    return device_from_kernel_number(process->tty_nr);
}

}  // namespace pc::host
