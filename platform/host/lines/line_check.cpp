/*
 * Tells from stat of a node and the kernel's tables whether the node can be a port's line, and
 * words the reason when it cannot. The node's type decides first; a character device is then
 * matched by number against the multiplexers, the consoles and the terminal drivers, in that
 * order. The refusals build on that kind: one asks what the node is, the next also asks which
 * process has the terminal as its own. Nothing is cached, so each question reads the tables under
 * the root folder again, and a table that cannot be read counts as an empty one.
 */
#include "platform/host/lines/line_check.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include <sys/sysmacros.h>

#include "platform/host/lines/line_users.h"
#include "platform/host/process/translate.h"
#include "platform/posix/outside_text.h"
#include "platform/posix/text_file.h"

namespace pc::host {
namespace {

namespace fs = std::filesystem;

namespace message {
// N_() marks a text for translation and leaves it in English; tr() gives it in the user's language
// where a refusal is built. A %s is filled in by tr() too.
constexpr const char *regular_file = N_("not a serial line: a regular file");
constexpr const char *directory = N_("not a serial line: a directory");
constexpr const char *fifo = N_("not a serial line: a FIFO");
constexpr const char *socket = N_("not a serial line: a socket");
constexpr const char *block_device = N_("not a serial line: a block device");
constexpr const char *other_device =
    N_("not a serial line: a character device of another kind (%s)");
constexpr const char *multiplexer =
    N_("the pseudo-terminal multiplexer: it makes a new terminal that nobody holds");
constexpr const char *kernel_console = N_("a kernel console");
constexpr const char *terminal_of = N_("in use as the terminal of %s");
constexpr const char *no_own_terminal =
    N_("the name of the program's own terminal, and it has none");
constexpr const char *holds_lock = N_("%s holds its lock");
constexpr const char *has_it_open = N_("%s has it open");
}  // namespace message

// The numbers every Linux system gives these devices.
const dev_t console_device = makedev(5, 1);
// Taken as a multiplexer even when no devpts mount can be read.
const dev_t multiplexer_device = makedev(5, 2);
// An alias: the number says nothing of the terminal behind it, which depends on the process that
// opens it.
const dev_t own_terminal_device = makedev(5, 0);
const dev_t current_virtual_terminal = makedev(4, 0);
// The Unix 98 pseudo-terminal slaves, for a system that gives no list of its drivers.
constexpr unsigned first_pty_slave_major = 136;
// Inclusive, so majors 136 to 143 count as slaves.
constexpr unsigned last_pty_slave_major = 143;

// One line of /proc/tty/drivers: "serial  /dev/ttyS  4  64-111  serial".
struct DriverRange {
    // Both ends of the minor range belong to it: "4 64-111" holds 4:64 and 4:111, but not 4:63.
    unsigned major_number = 0;
    unsigned first_minor = 0;
    unsigned last_minor = 0;
    std::string type;  // "serial", "pty:slave", "console", "system:console", ...
    bool holds(dev_t rdev) const
    {
        return major(rdev) == major_number && minor(rdev) >= first_minor &&
               minor(rdev) <= last_minor;
    }
};

// Takes the text only if all of it is one number that fits: "64x" leaves a rest, and a value too
// large for Number is an error. With an unsigned Number a minus sign is refused as well.
template <typename Number>
bool whole_number(std::string_view text, Number &value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// "64-111" gives 64 and 111; a single minor such as "0" gives a range of one, 0 to 0. The order of
// the two ends is not checked: a reversed range simply holds no device.
bool parse_minors(std::string_view text, DriverRange &range)
{
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        range.last_minor = 0;
        if (!whole_number(text, range.first_minor))
            return false;
        range.last_minor = range.first_minor;
        return true;
    }
    return whole_number(text.substr(0, dash), range.first_minor) &&
           whole_number(text.substr(dash + 1), range.last_minor);
}

// The words are read from the end: a driver's name may hold blanks.
std::optional<DriverRange> parse_driver_line(std::string_view line)
{
    const std::vector<std::string_view> words = posix::words_of(line);
    if (words.size() < 4)
        return std::nullopt;
    // Counted from the end, the type is last, the minors are before it and the major before them.
    // In "serial /dev/ttyS 4 64-111 serial" that gives type serial, minors 64 to 111 and major 4,
    // however many words the name takes.
    const size_t count = words.size();
    DriverRange range;
    range.type = std::string(words[count - 1]);
    if (!parse_minors(words[count - 2], range) ||
        !whole_number(words[count - 3], range.major_number))
        return std::nullopt;
    return range;
}

// Hands each line to `visit` without its newline. The views point into the text read here, so a
// visitor must copy whatever it keeps beyond its call. A file that cannot be read gives no lines.
template <typename Visit>
void for_each_line(const fs::path &file, Visit visit)
{
    const std::string text = posix::read_file(file).value_or(std::string());
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view line = posix::first_line_of(rest);
        visit(line);
        // The 1 is for the newline; the last line may have none, and removing more than is left
        // would be undefined.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    }
}

// Lines that do not parse are left out. An empty result is what character_device_kind() takes as a
// system without a driver list.
std::vector<DriverRange> terminal_drivers(const fs::path &root)
{
    std::vector<DriverRange> drivers;
    for_each_line(root / "proc/tty/drivers", [&](std::string_view line) {
        if (std::optional<DriverRange> range = parse_driver_line(line))
            drivers.push_back(std::move(*range));
    });
    return drivers;
}

// The driver types whose devices are consoles by kind. A serial port that serves as a console has
// the type "serial" here, and is found through the lists of consoles instead.
bool is_console_type(const std::string &type)
{
    return type == "console" || type == "system:console" || type == "system:vtmaster";
}

// "188:0", as /sys and /proc/consoles write a device number.
std::optional<dev_t> parse_device_number(std::string_view text)
{
    // "4:64" becomes makedev(4, 64). Text without a colon, or with anything but digits on either
    // side of it, gives none.
    const size_t colon = text.find(':');
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (colon == std::string_view::npos || !whole_number(text.substr(0, colon), major_number) ||
        !whole_number(text.substr(colon + 1), minor_number))
        return std::nullopt;
    return makedev(major_number, minor_number);
}

// The number in /sys/class/tty/NAME/dev; none when the kernel has no such name there or the file
// is empty.
std::optional<dev_t> tty_device_number(const fs::path &root, std::string_view name)
{
    const std::string text =
        posix::read_file(root / "sys/class/tty" / std::string(name) / "dev").value_or("");
    return parse_device_number(posix::first_line_of(text));
}

// /proc/consoles: "ttyS0  -W- (EC p a)  4:64"; the name's own number from /sys as well.
void add_listed_consoles(const fs::path &root, std::set<dev_t> &consoles)
{
    for_each_line(root / "proc/consoles", [&](std::string_view line) {
        const std::vector<std::string_view> words = posix::words_of(line);
        if (words.empty())
            return;
        // Both ways are tried, since either may fail: a line may end in something other than a
        // number, and /sys may not know the name. The set drops the number that both give.
        if (const std::optional<dev_t> number = parse_device_number(words.back()))
            consoles.insert(*number);
        if (const std::optional<dev_t> number = tty_device_number(root, words.front()))
            consoles.insert(*number);
    });
    // This file holds names alone, separated by blanks, so each number has to come from /sys.
    const std::string active = posix::read_file(root / "sys/class/tty/console/active").value_or("");
    for (std::string_view name : posix::words_of(active)) {
        if (const std::optional<dev_t> number = tty_device_number(root, name))
            consoles.insert(*number);
    }
}

// A mount point of /proc/self/mountinfo, its blanks and backslashes written as \ooo.
std::string unescaped_mount_point(std::string_view text)
{
    // "\040" is read in base 8 as 32, a blank. All three characters must be octal digits, else the
    // backslash is copied as it stands.
    std::string plain;
    for (size_t at = 0; at < text.size(); ++at) {
        unsigned code = 0;
        if (text[at] == '\\' && at + 3 < text.size() &&
            std::from_chars(text.data() + at + 1, text.data() + at + 4, code, 8).ptr ==
                text.data() + at + 4) {
            plain += static_cast<char>(code);
            // With the loop's own step this passes the backslash and its three digits.
            at += 3;
        } else {
            plain += text[at];
        }
    }
    return plain;
}

// "36 25 0:30 / /dev/pts rw,relatime shared:3 - devpts devpts rw,mode=600": the mount point
// of a devpts file system, else none.
std::optional<std::string> devpts_mount_point(std::string_view line)
{
    const std::vector<std::string_view> words = posix::words_of(line);
    // The number of optional fields such as "shared:3" varies, so the file system's type is found
    // as the word after the lone "-", not by a fixed position. The mount point comes before those
    // fields and is the fifth word.
    const auto separator = std::find(words.begin(), words.end(), "-");
    if (words.size() < 5 || separator == words.end() || separator + 1 == words.end() ||
        *(separator + 1) != "devpts")
        return std::nullopt;
    return unescaped_mount_point(words[4]);
}

// The last part of the link /sys/dev/char/MAJOR:MINOR, such as "null" for 1:3. Without the link
// the refusal shows the number itself.
std::string character_device_name(const fs::path &root, dev_t rdev)
{
    const std::string number = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    std::error_code error;
    const fs::path target = fs::read_symlink(root / "sys/dev/char" / number, error);
    return error ? number : posix::shown_safely(target.filename().string());
}

// Without the kernel's list of drivers: what /sys says of the device, else a pseudo-terminal
// slave's numbers; a device that neither knows is given the benefit of the doubt (the open
// then asks the device itself).
bool terminal_line_by_sysfs(const fs::path &root, dev_t rdev)
{
    if (major(rdev) >= first_pty_slave_major && major(rdev) <= last_pty_slave_major)
        return true;
    const std::string number = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    std::error_code error;
    // The link's last part names the class the device belongs to; "tty" is the one for terminals.
    // A link that cannot be read lets the device pass.
    const fs::path subsystem =
        fs::read_symlink(root / "sys/dev/char" / number / "subsystem", error);
    return error || subsystem.filename() == "tty";
}

// The order matters. The driver list has ranges for the alias, the multiplexer and the consoles
// too, so these are told apart by number before a matching range may make the device a terminal
// line.
NodeKind character_device_kind(dev_t rdev, const fs::path &root)
{
    if (rdev == own_terminal_device)
        return NodeKind::own_terminal_alias;
    if (multiplexer_devices(root).contains(rdev))
        return NodeKind::multiplexer;
    if (is_kernel_console(rdev, root))
        return NodeKind::kernel_console;
    const std::vector<DriverRange> drivers = terminal_drivers(root);
    if (drivers.empty())
        return terminal_line_by_sysfs(root, rdev) ? NodeKind::terminal_line
                                                  : NodeKind::other_character_device;
    const auto driver = std::find_if(drivers.begin(), drivers.end(),
                                     [&](const DriverRange &range) { return range.holds(rdev); });
    // Being in the list is not enough: a pseudo-terminal's master side and the type "system" have
    // ranges there as well, and neither is a line.
    if (driver == drivers.end() || driver->type == "pty:master" || driver->type == "system")
        return NodeKind::other_character_device;
    return NodeKind::terminal_line;
}

}  // namespace

// Starts with the fixed number 5:2 and adds the ptmx node of each devpts mount, so a mount whose
// ptmx has another number is recognised too.
std::set<dev_t> multiplexer_devices(const fs::path &root)
{
    std::set<dev_t> found{multiplexer_device};
    for_each_line(root / "proc/self/mountinfo", [&](std::string_view line) {
        const std::optional<std::string> mount_point = devpts_mount_point(line);
        struct stat node {};
        // The mount point's leading slash is dropped because an absolute path on the right of /
        // would replace the root folder. The type is checked since st_rdev means something for
        // device nodes only.
        if (mount_point && ::stat((root / mount_point->substr(1) / "ptmx").c_str(), &node) == 0 &&
            S_ISCHR(node.st_mode))
            found.insert(node.st_rdev);
    });
    return found;
}

// The two fixed numbers are in the set whatever can be read; the other sources add to it.
std::set<dev_t> kernel_console_devices(const fs::path &root)
{
    std::set<dev_t> consoles{console_device, current_virtual_terminal};
    // A container's /dev/console is often another terminal bound over the name: that one.
    struct stat node {};
    if (::stat((root / "dev/console").c_str(), &node) == 0 && S_ISCHR(node.st_mode))
        consoles.insert(node.st_rdev);
    add_listed_consoles(root, consoles);
    return consoles;
}

// The set covers single devices, such as a serial port chosen as console. The driver types cover
// whole ranges: with a "console" driver on 4:1-63, 4:3 is a console though no list names it.
// Without a driver list the set alone decides.
bool is_kernel_console(dev_t rdev, const fs::path &root)
{
    if (kernel_console_devices(root).contains(rdev))
        return true;
    const std::vector<DriverRange> drivers = terminal_drivers(root);
    return std::any_of(drivers.begin(), drivers.end(), [&](const DriverRange &range) {
        return is_console_type(range.type) && range.holds(rdev);
    });
}

// Only a character device needs the tables under the root; the other types are told by the mode
// alone.
NodeKind node_kind(const struct stat &node, const fs::path &root)
{
    switch (node.st_mode & S_IFMT) {
    case S_IFCHR: return character_device_kind(node.st_rdev, root);
    case S_IFREG: return NodeKind::regular_file;
    case S_IFDIR: return NodeKind::directory;
    case S_IFIFO: return NodeKind::fifo;
    case S_IFSOCK: return NodeKind::socket;
    case S_IFBLK: return NodeKind::block_device;
    }
    // A type outside the six above is refused like a device of another kind.
    return NodeKind::other_character_device;
}

std::optional<std::string> why_not_a_line(const struct stat &node, const fs::path &root)
{
    switch (node_kind(node, root)) {
    case NodeKind::terminal_line:
    case NodeKind::own_terminal_alias: return std::nullopt;
    case NodeKind::regular_file: return tr(message::regular_file);
    case NodeKind::directory: return tr(message::directory);
    case NodeKind::fifo: return tr(message::fifo);
    case NodeKind::socket: return tr(message::socket);
    case NodeKind::block_device: return tr(message::block_device);
    case NodeKind::other_character_device:
        return tr(message::other_device, character_device_name(root, node.st_rdev));
    case NodeKind::multiplexer: return tr(message::multiplexer);
    case NodeKind::kernel_console: return tr(message::kernel_console);
    }
    // No value listed in NodeKind gets here. A kind added without a case above would, and would
    // then pass as a line.
    return std::nullopt;
}

std::optional<std::string> why_not_taken(const struct stat &node, const fs::path &root, pid_t self)
{
    // What the node is comes first, so a node that is no line is refused before any process is
    // looked at.
    if (std::optional<std::string> refusal = why_not_a_line(node, root))
        return refusal;
    if (!S_ISCHR(node.st_mode))
        return std::nullopt;
    dev_t terminal = node.st_rdev;
    if (node_kind(node, root) == NodeKind::own_terminal_alias) {
        const std::optional<dev_t> own = own_terminal(root, self);
        if (!own)
            return tr(message::no_own_terminal);
        // From here on the question is about the real terminal: no process is recorded in /proc
        // under the alias's number 5:0.
        terminal = *own;
    }
    // `self` is not left out of this search, so /dev/tty is refused as long as /proc shows this
    // process with its terminal.
    if (const std::optional<ProcessName> owner = terminal_owner(root, terminal))
        return tr(message::terminal_of, describe_process(*owner));
    return std::nullopt;
}

std::optional<std::string> who_holds(const struct stat &node, const fs::path &root, pid_t self)
{
    // The two searches use different keys: a lock is on the node, known by file system and inode,
    // while an open is matched by device number, whichever node it went through.
    const std::vector<ProcessName> locking = lock_holders(root, node.st_dev, node.st_ino, self);
    std::vector<ProcessName> opened = device_holders(root, node.st_rdev, self);
    // The process named as the lock's holder is not named a second time for having the line open;
    // the next one is shown instead.
    std::erase_if(opened, [&](const ProcessName &process) {
        return !locking.empty() && process.pid == locking.front().pid;
    });
    std::vector<std::string> parts;
    if (!locking.empty())
        parts.push_back(tr(message::holds_lock, describe_process(locking.front())));
    if (!opened.empty())
        parts.push_back(tr(message::has_it_open, describe_process(opened.front())));
    if (parts.empty())
        return std::nullopt;
    // There are at most two parts, so front and back are both of them, the lock first.
    return parts.size() == 1 ? parts.front() : parts.front() + "; " + parts.back();
}

}  // namespace pc::host
