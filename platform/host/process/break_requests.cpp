#include "platform/host/process/break_requests.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "platform/host/process/exit_guard.h"
#include "platform/posix/system_call.h"

namespace pc::host {
namespace {

constexpr int break_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_request_count = 0;  // requests so far, up to 2
volatile std::sig_atomic_t g_last_signal = 0;    // the signal of the latest request
bool g_taken = false;                            // the first request's Esc has been read
int g_wake_read = -1;
volatile std::sig_atomic_t g_wake_write = -1;

void wake_machine()
{
    const char byte = 1;
    // A full pipe is already readable, so a failed write loses nothing.
    [[maybe_unused]] ssize_t written = write(g_wake_write, &byte, 1);
}

void on_break_signal(int signal_number)
{
    int saved_errno = errno;
    if (g_request_count < 2)
        g_request_count = g_request_count + 1;
    g_last_signal = signal_number;
    wake_machine();
    errno = saved_errno;
}

// Ctrl-\: ends the program as the signal does by default, with the terminal put back first.
void on_quit_signal(int signal_number)
{
    restore_all();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

bool create_wake_pipe()
{
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    g_wake_read = ends[0];
    g_wake_write = ends[1];
    return true;
}

// A signal ignored when the program started stays ignored (nohup, a background job of a
// shell without job control).
bool install_handler(int signal_number, void (*handler)(int))
{
    struct sigaction previous {};
    if (sigaction(signal_number, nullptr, &previous) != 0)
        return false;
    if (previous.sa_handler == SIG_IGN)
        return true;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int blocked : break_signals)
        sigaddset(&action.sa_mask, blocked);
    // No SA_RESTART: a blocked read or write returns EINTR, so its retry loop can call
    // end_if_repeated_break().
    action.sa_flags = 0;
    return sigaction(signal_number, &action, nullptr) == 0;
}

bool ignore_signal(int signal_number)
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(signal_number, &action, nullptr) == 0;
}

void drain_wake_pipe()
{
    char bytes[64];
    if (g_wake_read < 0)
        return;
    while (posix::retry_on_eintr([&] { return read(g_wake_read, bytes, sizeof bytes); }) > 0) {
        // until empty (EAGAIN) or gone
    }
}

}  // namespace

bool install_break_requests()
{
    bool installed = g_wake_read >= 0 || create_wake_pipe();
    for (int signal_number : break_signals)
        installed = install_handler(signal_number, on_break_signal) && installed;
    installed = install_handler(SIGQUIT, on_quit_signal) && installed;
    return ignore_signal(SIGPIPE) && installed;
}

int break_wake_fd() { return g_wake_read; }

void request_break_from_output()
{
    if (g_request_count != 0)
        return;
    g_last_signal = SIGPIPE;
    g_request_count = 1;
    wake_machine();
}

bool break_pending() { return g_request_count > 0 && !g_taken; }

void take_break()
{
    g_taken = true;
    drain_wake_pipe();
}

void end_if_repeated_break()
{
    if (g_request_count < 2)
        return;
    restore_all();
    _exit(128 + g_last_signal);
}

}  // namespace pc::host
