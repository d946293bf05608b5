/*
 * Reading and writing of whole binary files, with file errors handed back in the Result.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace unitsim {

Result<std::vector<std::uint8_t>> read_whole_file(const std::string &path);
Result<bool> write_whole_file(const std::string &path, std::span<const std::uint8_t> bytes);

}  // namespace unitsim
