#pragma once
// What the host's parts tell the user: one line on standard error each, the same way for
// every backend.

#include <functional>
#include <string>
#include <string_view>

namespace pc::host {

// One line on standard error. It ends in carriage return and line feed while standard error
// is a terminal, which may be in raw mode, where a line feed alone does not return the cursor.
void report(std::string_view message);

// Where a backend sends its reports: standard error by default, a recorder in tests.
using Reporter = std::function<void(const std::string &message)>;

}  // namespace pc::host
