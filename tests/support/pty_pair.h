#pragma once
// A pseudo-terminal pair for a test that gives a child a terminal: the child writes to the
// slave end, the test reads what reached the terminal from the master end.

namespace test_support {

struct PtyPair {
    int master = -1;
    int slave = -1;
};

// A new pair with the slave in raw mode, so that the bytes arrive as they were written; the
// caller closes both ends. On a failure the test fails, naming the call, and both are -1.
PtyPair open_raw_pty_pair();

}  // namespace test_support
