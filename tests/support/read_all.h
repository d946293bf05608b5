#pragma once
// Reading a child's output in the tests.

#include <string>

namespace test_support {

// Reads `fd` until end of file (a pipe) or EIO (a pseudo-terminal whose slave has closed), or
// until nothing has come for `timeout_ms`; `timed_out` then says which.
std::string read_until_closed(int fd, int timeout_ms, bool *timed_out = nullptr);

}  // namespace test_support
