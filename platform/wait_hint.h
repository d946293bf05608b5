#pragma once
// What an idle machine may sleep on for one of its parts (a line, the keyboard): a descriptor
// that becomes readable when something arrives, and/or a time at which the part wants to be
// looked at again.

#include "platform/clock.h"

namespace pc {

struct WaitHint {
    int fd = -1;
    Nanos deadline = never;
    // The deadline is a time of the host's (a line gathers received bytes until then): the
    // machine sleeps until it, where it may pass a device's deadline within its lead.
    bool in_host_time = false;
};

// A descriptor that a look (a read, or a wait on it) found empty is looked at again after this
// much machine time, or at once after a wait that found it readable. The host's machine waits
// with its descriptors watched more often than this (it runs no further ahead of the clock), so
// a busy program makes no system call per poll, and one that waits sees data when it comes.
inline constexpr Nanos empty_look_interval = std::chrono::milliseconds(20);

}  // namespace pc
