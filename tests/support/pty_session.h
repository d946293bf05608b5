#pragma once
// A helper program run on a pseudo-terminal that the test holds: the test types into the
// terminal, reads the program's standard output from a pipe, reads what the program wrote to
// the terminal itself, and looks at the terminal's settings.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <termios.h>

namespace host_test {

using std::chrono::milliseconds;

enum class Terminal {
    controlling,  // a session of its own, the terminal as its controlling terminal
    stdin_only,   // a process group of its own in the test's session; no controlling terminal
                  // of its own, the terminal only as standard input
    none,         // a session of its own without a controlling terminal; `input` on stdin
};

struct ChildSetup {
    std::vector<std::string> argv;
    Terminal terminal = Terminal::controlling;
    std::string input;  // standard input's bytes, for Terminal::none (then end of input)
};

class PtySession {
public:
    explicit PtySession(const ChildSetup &setup);
    ~PtySession();
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;

    bool started() const { return m_pid > 0; }
    termios settings() const;  // the terminal's settings now
    // The settings before the program started: it may change them before the test looks.
    const termios &initial_settings() const { return m_initial_settings; }
    void type(std::string_view bytes);
    void signal(int signal_number);
    // Closes the test's end of standard output: the program's writes then fail.
    void close_output();
    // Standard output until `marker` has appeared (all of it so far), or what came before
    // the timeout or the end of the output.
    std::string output_until(std::string_view marker, milliseconds timeout = milliseconds(5000));
    // Standard output up to its end (the program closed it or ended).
    std::string output_to_end(milliseconds timeout = milliseconds(5000));
    // What the program wrote to the terminal, until the timeout passes with nothing new.
    std::string terminal_output(milliseconds quiet = milliseconds(300));
    // The wait status once the program ended or stopped; nothing after the timeout.
    std::optional<int> wait(milliseconds timeout = milliseconds(5000), bool stops_too = false);
    // Waits until `condition` holds for the terminal's settings.
    bool settings_become(bool (*condition)(const termios &), milliseconds timeout);

private:
    bool read_output(milliseconds timeout);

    int m_master = -1;
    int m_slave = -1;  // held open, so the settings stay readable after the program ends
    int m_output = -1;
    termios m_initial_settings{};
    pid_t m_pid = -1;
    bool m_reaped = false;
    std::string m_output_text;
};

bool same_settings(const termios &a, const termios &b);
bool in_raw_mode(const termios &settings);
bool in_line_mode(const termios &settings);

// The decimal key codes a probe printed, one to a line, before its last marker line.
std::vector<int> printed_codes(const std::string &output);

}  // namespace host_test
