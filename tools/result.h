#pragma once
// The tools name failures and results as the rest of the tree does.

#include "platform/posix/result.h"

namespace unitsim {

using pc::Failure;
using pc::Result;
using pc::system_failure;

}  // namespace unitsim
