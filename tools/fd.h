#pragma once
// The tools own their descriptors as the rest of the tree does.

#include "platform/posix/fd.h"

namespace unitsim {

using pc::Fd;

}  // namespace unitsim
