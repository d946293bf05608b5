#include "platform/host/terminal/terminal_mode.h"

#include <cerrno>

#include <unistd.h>

#include "platform/host/process/break_requests.h"
#include "platform/posix/system_call.h"

namespace pc::host {
namespace {

bool set_terminal(int fd, const termios &settings) noexcept
{
    return posix::retry_on_eintr([&] { return tcsetattr(fd, TCSANOW, &settings); }) == 0;
}

// Changing the terminal from the background would stop the process with SIGTTOU; putting
// the user's own settings back must not.
bool set_terminal_unstoppable(int fd, const termios &settings) noexcept
{
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    bool blocked = sigprocmask(SIG_BLOCK, &block, &previous) == 0;
    bool done = set_terminal(fd, settings);
    if (blocked)
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    return done;
}

bool set_handler(int signal_number, void (*handler)(int)) noexcept
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signal_number, &action, nullptr) == 0;
}

// Ctrl-Z: the user's settings back from the exit guard's slots, then the stop the signal
// would have made. Continued, it only says so: the keyboard enters raw mode again on the main
// path.
void on_stop_signal(int signal_number)
{
    const int saved_errno = errno;
    restore_terminals_from_signal();
    set_handler(signal_number, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal_number);
    // Continued (or never stopped: an orphaned process group ignores the stop).
    set_handler(signal_number, on_stop_signal);
    note_continued();
    errno = saved_errno;
}

// Also after a stop by another signal than Ctrl-Z, during which the shell had the terminal.
void on_continue_signal(int) { note_continued(); }

// Job control is a comfort: where a handler cannot be had, Ctrl-Z stops the program with the
// terminal left raw, as it would without this code, and raw mode itself is unaffected.
bool install_job_control_handlers()
{
    struct sigaction previous {};
    if (sigaction(SIGTSTP, nullptr, &previous) != 0)
        return false;
    // A program started with Ctrl-Z ignored (no job control) leaves it ignored.
    bool stop_handled = previous.sa_handler == SIG_IGN || set_handler(SIGTSTP, on_stop_signal);
    return set_handler(SIGCONT, on_continue_signal) && stop_handled;
}

}  // namespace

termios raw_keyboard_settings(const termios &saved)
{
    termios raw = saved;
    raw.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
    raw.c_lflag |= ISIG;
    raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

std::unique_ptr<TerminalMode> TerminalMode::enter_raw(int fd)
{
    termios saved{};
    if (tcgetattr(fd, &saved) != 0)
        return nullptr;
    std::unique_ptr<TerminalMode> mode(new TerminalMode(fd, saved));
    if (!set_terminal(fd, mode->m_raw))
        return nullptr;
    mode->m_raw_applied = true;
    mode->m_signal_restore.arm(fd, saved, false);
    register_restore(*mode);
    [[maybe_unused]] bool job_control = install_job_control_handlers();
    return mode;
}

TerminalMode::TerminalMode(int fd, const termios &saved)
    : m_fd(fd), m_saved(saved), m_raw(raw_keyboard_settings(saved))
{
}

TerminalMode::~TerminalMode()
{
    restore();
    unregister_restore(*this);
}

void TerminalMode::restore() noexcept
{
    if (!m_raw_applied)
        return;
    m_raw_applied = false;
    m_signal_restore.disarm();
    set_terminal_unstoppable(m_fd, m_saved);
}

void TerminalMode::reapply() noexcept
{
    // In the background raw mode waits for the continue in front. (A terminal that is not
    // the controlling one has no foreground to ask about.)
    pid_t foreground = tcgetpgrp(m_fd);
    if (foreground >= 0 && foreground != getpgrp())
        return;
    m_signal_restore.arm(m_fd, m_saved, false);
    if (set_terminal(m_fd, m_raw))
        m_raw_applied = true;
}

}  // namespace pc::host
