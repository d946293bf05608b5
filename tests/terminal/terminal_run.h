#pragma once
// A terminal's whole run on the simulated machine: COM2 on a scripted line (or a machine the
// test sets up itself), a temporary folder for the capture file, and the texts to expect.
// Each program's test binary describes its terminal in `this_terminal`.

#include "support/dos_text.h"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim_machine.h"

namespace terminal_test {

using test_support::cp866;
using test_support::dos_text;

using pc::Nanos;
using pc::sim::ProgramRun;
using pc::sim::ScriptedLine;
using pc::sim::SimMachine;
using std::chrono::milliseconds;

struct TerminalSettings {
    const char *name;
    long baud;
    // The screen after the bytes `bytes`, for runs too short to fill a display line.
    std::string (*shown)(std::string_view bytes);
};
extern const TerminalSettings this_terminal;  // defined by each program's test file

inline constexpr int com1 = 0;
inline constexpr int com2 = 1;
inline constexpr Nanos beep_time = milliseconds(100);
// A byte already waiting when the port opens is dropped: the data of a test comes later.
inline constexpr Nanos after_open = milliseconds(20);
inline constexpr uint8_t key_esc = 27;
inline constexpr uint8_t key_enter = 13;

Nanos character_time();  // ten bits at the terminal's rate

// The console texts, as the console gets them (code page 866, CR LF).
std::string address_line(const std::string &address);  // "...COM2 - <address>\n"
std::string usage_text();
std::string port_failure_text(const std::string &address);

// Each tone of the run was a 2000 Hz signal of 100 ms, and there were `count` of them.
void expect_failure_beeps(const ProgramRun &run, size_t count);
// The terminal left through exit() with `status`.
void expect_exit(const ProgramRun &run, int status);

using LineScript = std::function<void(SimMachine &, ScriptedLine &)>;

// True once the console holds at least `size` bytes: a key scripted on it is read in the pass
// after the one that showed the byte completing that size.
std::function<bool()> console_reaches(SimMachine &sim, size_t size);

class TerminalRun : public ::testing::Test {
protected:
    TerminalRun();
    ~TerminalRun() override;

    std::string capture_path() const { return (m_dir / "capture.bin").string(); }
    bool capture_exists() const;
    std::string captured() const;                        // the capture file's bytes
    void write_capture(const std::string &bytes) const;  // a file already there

    // The terminal with args after its name, COM1 absent and COM2 on a scripted line.
    ProgramRun run(std::vector<std::string> args, LineScript script = {});
    // The terminal on a machine the test sets up itself.
    ProgramRun run_on(std::vector<std::string> args, std::function<void(SimMachine &)> setup);

    std::filesystem::path m_dir;
};

}  // namespace terminal_test
