#pragma once
// What a device path stands for, so that a line lost and found again under the same name is
// taken again only when it is the same line: a pseudo-terminal named directly never (its
// number may go to an unrelated terminal), one behind a link only when the link was made anew,
// and a serial device only when it is again one of the same kind (driver and USB serial
// number). Read with stat and from /sys, without opening the device.

#include <ctime>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/host/lines/port_probe.h"
#include "platform/posix/result.h"

namespace pc::host {

enum class TtyKind { pseudo_terminal, serial_device, other };

// A link by itself (not what it points to): made anew, it is another inode or another change.
struct LinkStamp {
    ino_t inode = 0;
    timespec changed{};
    bool operator==(const LinkStamp &other) const
    {
        return inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

struct TtyIdentity {
    TtyKind kind = TtyKind::other;
    bool character_device = false;
    dev_t rdev = 0;
    std::optional<SerialDeviceKind> device_kind;  // a serial device that /sys lists
    std::optional<LinkStamp> link;                // the path is a link
    struct stat node {};                          // what stat found behind the name
};

// The identity of what `path` names now; fails as stat does (a missing device).
Result<TtyIdentity> identify_tty(const std::string &path);

// Whether a line lost while it was `before` may ever be reopened by its name.
bool may_come_back(const TtyIdentity &before);
// Whether what the name stands for `now` is the line that was lost as `before`: a link made
// anew counts only when it leads to a pseudo-terminal or a serial device again.
bool same_line_again(const TtyIdentity &before, const TtyIdentity &now);

}  // namespace pc::host
