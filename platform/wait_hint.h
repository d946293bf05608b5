#pragma once
// What an idle machine may sleep on for one of its parts (a line, the keyboard): a descriptor
// that becomes readable when something arrives, and/or a time at which the part wants to be
// looked at again.

#include "platform/clock.h"

namespace pc {

struct WaitHint {
    int fd = -1;
    Nanos deadline = never;
};

}  // namespace pc
