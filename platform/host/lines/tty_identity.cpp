/*
 * Reads what a path names through stat, lstat and the kernel's /sys links, and compares two such
 * readings. identify_tty fills a TtyIdentity and returns early once the kind is known; the two
 * predicates then work on stored values alone, with no further system call.
 */
#include "platform/host/lines/tty_identity.h"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace pc::host {
namespace {

// The Unix 98 pseudo-terminal slaves: majors 136 to 143.
constexpr unsigned first_pty_slave_major = 136;
constexpr unsigned last_pty_slave_major = 143;

bool is_pseudo_terminal(dev_t rdev)
{
    return major(rdev) >= first_pty_slave_major && major(rdev) <= last_pty_slave_major;
}

// The kernel's name of a character device ("ttyUSB0"), from /sys/dev/char/MAJOR:MINOR.
std::optional<std::string> sysfs_name(dev_t rdev)
{
    const std::filesystem::path entry =
        "/sys/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    // With an error_code a missing /sys entry gives nullopt, not an exception.
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry, error);
    if (error)
        return std::nullopt;
    return target.filename().string();
}

std::optional<LinkStamp> link_stamp(const std::string &path)
{
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return std::nullopt;
    return LinkStamp{link.st_ino, link.st_ctim};
}

}  // namespace

Result<TtyIdentity> identify_tty(const std::string &path)
{
    struct stat device {};
    if (::stat(path.c_str(), &device) != 0)
        return system_failure();
    TtyIdentity identity;
    // Stamped before the early returns, because may_come_back and same_line_again need it for
    // pseudo-terminals.
    identity.link = link_stamp(path);
    identity.node = device;
    identity.character_device = S_ISCHR(device.st_mode);
    if (!identity.character_device)
        return identity;
    identity.rdev = device.st_rdev;
    if (is_pseudo_terminal(device.st_rdev)) {
        identity.kind = TtyKind::pseudo_terminal;
        return identity;
    }
    if (const std::optional<std::string> name = sysfs_name(device.st_rdev))
        identity.device_kind = serial_device_kind("/", *name);
    // A device without a /sys name, or whose name yields no kind, stays `other`.
    identity.kind = identity.device_kind ? TtyKind::serial_device : TtyKind::other;
    return identity;
}

bool may_come_back(const TtyIdentity &before)
{
    return before.kind != TtyKind::pseudo_terminal || before.link.has_value();
}

bool same_line_again(const TtyIdentity &before, const TtyIdentity &now)
{
    // The numbers are not compared: a link remade from 136:3 to 136:5 passes, an untouched one
    // fails even at 136:3.
    if (before.kind == TtyKind::pseudo_terminal)
        return before.link && now.link && *before.link != *now.link && now.kind != TtyKind::other;
    // rdev is left out, so an adapter back under another minor number still matches.
    return now.kind == before.kind && now.device_kind == before.device_kind;
}

}  // namespace pc::host
