#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/posix/result.h"

namespace unitsim {

pc::Result<std::vector<std::uint8_t>> read_whole_file(const std::string &path);
pc::Result<bool> write_whole_file(const std::string &path, std::span<const std::uint8_t> bytes);

}  // namespace unitsim
