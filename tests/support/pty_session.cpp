/*
 * Starts a program with its standard output on a pipe and a pseudo-terminal at hand, then lets a
 * test drive and watch it. The constructor prepares the descriptors, arguments and environment
 * before the fork, so the child only has to rewire itself and exec. Bytes from the pipe gather in
 * one buffer that both output readers share, while terminal text is read separately from the
 * master. The destructor kills and collects a child that has not been reaped yet.
 */
#include "support/pty_session.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace host_test {
namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second close harmless, as when the destructor follows close_output.
void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// A hang-up or an error also makes poll return a positive count, so true means that a read has
// something to report, perhaps only the end.
bool readable(int fd, milliseconds timeout)
{
    pollfd watch{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&watch, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Clamped at zero, because poll takes a negative timeout as waiting forever.
milliseconds left_until(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
}

// The test's environment with every COM port set to none: no helper touches a real port.
std::vector<std::string> environment_without_ports()
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        // The name has one character after "COM": "COM1=x" is dropped, while "COM10=x" has '0' at
        // index 4 and stays.
        bool port = text.size() > 4 && text.substr(0, 3) == "COM" && text[4] == '=';
        if (!port)
            environment.emplace_back(text);
    }
    for (const char *port : {"COM1=none", "COM2=none", "COM3=none", "COM4=none"})
        environment.emplace_back(port);
    return environment;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const ChildSetup &setup, char *const *argv, char *const *envp,
                             int slave, int input, int output)
{
    // The signal mask survives execve, so a signal blocked in the test would stay blocked in the
    // program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Dispositions the test's own environment may have set are not the program's.
    for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        std::signal(signal_number, SIG_DFL);
    const rlimit no_core{0, 0};  // a program ended by a signal leaves no core file behind
    setrlimit(RLIMIT_CORE, &no_core);
    switch (setup.terminal) {
    case Terminal::controlling:
        // TIOCSCTTY works only for a session leader without a controlling terminal, so setsid must
        // come first.
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0)
            _exit(126);
        dup2(slave, STDIN_FILENO);
        break;
    case Terminal::stdin_only:
        setpgid(0, 0);
        dup2(slave, STDIN_FILENO);
        break;
    case Terminal::none:
        setsid();
        dup2(input, STDIN_FILENO);
        break;
    }
    // The copy made by dup2 does not inherit close-on-exec, so it survives execve while the
    // original descriptors close.
    dup2(output, STDOUT_FILENO);
    execve(argv[0], argv, envp);
    // Reached only when execve fails: the test sees exit status 127, or 126 when the controlling
    // terminal could not be set.
    _exit(127);
}

}  // namespace

PtySession::PtySession(const ChildSetup &setup)
{
    int output[2] = {-1, -1};
    int input[2] = {-1, -1};
    // Returning early leaves m_pid at -1, which started() reports as false.
    if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0 ||
        pipe2(output, O_CLOEXEC) != 0 || pipe2(input, O_CLOEXEC) != 0)
        return;
    // Small inputs fit into the pipe at once; the end of input follows.
    if (write(input[1], setup.input.data(), setup.input.size()) !=
        static_cast<ssize_t>(setup.input.size()))
        return;
    close_fd(input[1]);
    std::vector<char *> argv;
    // These pointers borrow the strings in setup and, below, in environment; both outlive the
    // fork.
    for (const std::string &arg : setup.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = environment_without_ports();
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // openpty takes no close-on-exec flag, so both ends get it here, before the fork.
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    m_initial_settings = settings();
    m_pid = fork();
    if (m_pid == 0)
        exec_child(setup, argv.data(), envp.data(), m_slave, input[0], output[1]);
    close_fd(input[0]);
    // While the test held a write end, the pipe would never reach end of file after the program
    // ended.
    close_fd(output[1]);
    m_output = output[0];
}

PtySession::~PtySession()
{
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    close_fd(m_output);
    close_fd(m_master);
    close_fd(m_slave);
}

termios PtySession::settings() const
{
    termios settings{};
    tcgetattr(m_slave, &settings);
    return settings;
}

void PtySession::type(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = write(m_master, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void PtySession::signal(int signal_number) { kill(m_pid, signal_number); }

void PtySession::close_output() { close_fd(m_output); }

bool PtySession::read_output(milliseconds timeout)
{
    // Once the output has ended or been closed, this returns false at once, which also ends the
    // callers' loops.
    if (m_output < 0 || !readable(m_output, timeout))
        return false;
    char buffer[256];
    ssize_t got = read(m_output, buffer, sizeof buffer);
    if (got <= 0) {
        close_fd(m_output);
        return false;
    }
    m_output_text.append(buffer, static_cast<std::size_t>(got));
    return true;
}

std::string PtySession::output_until(std::string_view marker, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // The whole buffer is searched before each read, so a marker that came with an earlier call is
    // found without waiting.
    while (m_output_text.find(marker) == std::string::npos && read_output(left_until(deadline))) {
    }
    return m_output_text;
}

std::string PtySession::output_to_end(milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (read_output(left_until(deadline))) {
    }
    return m_output_text;
}

std::string PtySession::terminal_output(milliseconds quiet)
{
    std::string text;
    char buffer[256];
    // The quiet time starts anew after each read, so a program that keeps writing keeps this loop
    // going.
    while (readable(m_master, quiet)) {
        ssize_t got = read(m_master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::optional<int> PtySession::wait(milliseconds timeout, bool stops_too)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG | (stops_too ? WUNTRACED : 0));
        if (done == m_pid) {
            // A stopped child must still be waited for, so only an exit or a death by signal
            // counts as reaped.
            m_reaped = !WIFSTOPPED(status);
            return status;
        }
        // Checked after waitpid, so even a zero timeout looks once.
        if (done < 0 || Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

bool PtySession::settings_become(bool (*condition)(const termios &), milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition(settings())) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

bool same_settings(const termios &a, const termios &b)
{
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
        a.c_lflag != b.c_lflag || cfgetispeed(&a) != cfgetispeed(&b) ||
        cfgetospeed(&a) != cfgetospeed(&b))
        return false;
    // Control characters count too: a change of VMIN alone makes the settings differ.
    for (int i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i])
            return false;
    }
    return true;
}

// Signal keys must still work: settings from cfmakeraw, which clears ISIG, do not pass.
bool in_raw_mode(const termios &settings)
{
    return !(settings.c_lflag & (ICANON | ECHO)) && (settings.c_lflag & ISIG) &&
           !(settings.c_iflag & IXON);
}

bool in_line_mode(const termios &settings)
{
    return (settings.c_lflag & ICANON) && (settings.c_lflag & ECHO);
}

// Lines that are empty or hold anything but digits are skipped, and so is a last line without a
// line feed: "65\nready\n13\n7" gives 65 and 13.
std::vector<int> printed_codes(const std::string &output)
{
    std::vector<int> codes;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            break;
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            codes.push_back(std::atoi(line.c_str()));
        start = end + 1;
    }
    return codes;
}

}  // namespace host_test
