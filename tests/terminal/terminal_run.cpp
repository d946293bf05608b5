/*
 * Runs a terminal program's dos_main inside the simulated machine and gives tests the means to
 * judge the outcome. TerminalRun::run puts a scripted line on COM2 and hands over to run_on, which
 * completes the argument list and starts the program; the ProgramRun that comes back goes to the
 * expect_ checks. The fixture holds one temporary folder per test, which the capture helpers share
 * and the destructor removes.
 */
#include "terminal/terminal_run.h"

#include <fstream>
#include <iterator>

#include <unistd.h>

#include "platform/dos.h"
#include "support/dos_text.h"
#include "terminal/usage_text.h"

namespace terminal_test {

namespace fs = std::filesystem;

// Ten bits take 10 s / baud: at 4800 baud a character lasts about 2.08 ms.
Nanos character_time() { return Nanos{std::chrono::seconds(10)} / this_terminal.baud; }

std::string address_line(const std::string &address)
{
    return dos_text("\n\nАдрес вашего используемого порта COM2 - " + address + "\n");
}

std::string usage_text() { return dos_text(usage_utf8); }

std::string port_failure_text(const std::string &address)
{
    return dos_text("\nНе могу открыть последовательный порт - " + address + "\n");
}

void expect_failure_beeps(const ProgramRun &run, size_t count)
{
    EXPECT_EQ(run.tones.size(), count);
    for (const pc::sim::Tone &tone : run.tones) {
        EXPECT_EQ(tone.frequency, 2000u);
        EXPECT_EQ(tone.duration, beep_time);
    }
}

void expect_exit(const ProgramRun &run, int status)
{
    EXPECT_EQ(run.end, pc::sim::RunEnd::exited) << "the terminals always leave through exit()";
    EXPECT_EQ(run.status, status);
}

std::function<bool()> console_reaches(SimMachine &sim, size_t size)
{
    // The machine is held by reference, so the condition must not be called after sim is gone.
    return [&sim, size] { return sim.console().text().size() >= size; };
}

TerminalRun::TerminalRun()
    : m_dir(fs::temp_directory_path() /
            (std::string(this_terminal.name) + "_sim_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
{
    fs::create_directories(m_dir);
}

TerminalRun::~TerminalRun()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(m_dir, error);
}

bool TerminalRun::capture_exists() const { return fs::exists(capture_path()); }

std::string TerminalRun::captured() const
{
    std::ifstream file(capture_path(), std::ios::binary);
    EXPECT_TRUE(file.is_open()) << "no capture file";
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void TerminalRun::write_capture(const std::string &bytes) const
{
    std::ofstream(capture_path(), std::ios::binary) << bytes;
}

ProgramRun TerminalRun::run(std::vector<std::string> args, LineScript script)
{
    return run_on(std::move(args), [script](SimMachine &sim) {
        // COM2 is attached even without a script; the line then simply has nothing scripted on it.
        ScriptedLine &line = sim.attach_scripted_line(com2);
        if (script)
            script(sim, line);
    });
}

ProgramRun TerminalRun::run_on(std::vector<std::string> args,
                               std::function<void(SimMachine &)> setup)
{
    args.insert(args.begin(), this_terminal.name);
    return pc::sim::run_program(dos_main, std::move(args), std::move(setup));
}

}  // namespace terminal_test
