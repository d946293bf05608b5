#pragma once
// What the host's parts tell the user: one line on standard error each, the same way for
// every backend.

#include <functional>
#include <string>
#include <string_view>

namespace pc::host {

// One line on standard error. It ends in carriage return and line feed while standard error
// is a terminal, which may be in raw mode, where a line feed alone does not return the cursor.
// A neighbour, when one is set, is told before it.
void report(std::string_view message);

// Where a backend sends its reports: standard error by default, a recorder in tests.
using Reporter = std::function<void(const std::string &message)>;

// Whatever else writes to the terminal that standard error shows on (the program's screen):
// before a message it ends the row it is writing, so that the message starts on a line of its
// own, and it shows that row again below the message when the row goes on.
class ReportNeighbour {
public:
    virtual ~ReportNeighbour() = default;
    virtual void before_report() noexcept = 0;
};

// The neighbour of every report from now on; nullptr for none.
void set_report_neighbour(ReportNeighbour *neighbour);

}  // namespace pc::host
