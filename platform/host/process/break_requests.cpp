#include "platform/host/process/break_requests.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/host/process/exit_guard.h"
#include "platform/posix/system_call.h"

namespace pc::host {
namespace {

constexpr int break_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_requested = 0;  // a break request has come
// When it came, on the monotonic clock; lock-free, so a handler may read it.
std::atomic<int64_t> g_first_request_ns{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);
volatile std::sig_atomic_t g_continued = 0;  // continued after a stop, not yet taken
volatile std::sig_atomic_t g_continues = 0;  // continues since the start, for the console
bool g_taken = false;                        // the request's Esc has been read
int g_wake_read = -1;
volatile std::sig_atomic_t g_wake_write = -1;
int g_keyboard_fd = -1;
std::function<bool()> g_esc_typed;  // the keyboard's look for an Esc; empty without one

int64_t monotonic_ns() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe; cannot fail with a valid pointer
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void wake_machine() noexcept
{
    const char byte = 1;
    // A full pipe is already readable, so a failed write loses nothing.
    [[maybe_unused]] ssize_t written = write(g_wake_write, &byte, 1);
}

// The first request, from a handler or from the main path.
void note_request() noexcept
{
    g_first_request_ns.store(monotonic_ns());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_requested = 1;
    wake_machine();
}

void on_break_signal(int signal_number)
{
    const int saved_errno = errno;
    if (!g_requested) {
        note_request();
    } else if (monotonic_ns() - g_first_request_ns.load() >=
               std::chrono::nanoseconds(same_request_window).count()) {
        restore_from_signal();  // the first did not end the program: it is stuck
        end_as_signal(signal_number);
    }
    errno = saved_errno;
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
    // No SA_RESTART: a blocked read or write returns EINTR, and the loop around it looks at
    // what the signal asked.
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
    return ignore_signal(SIGPIPE) && installed;
}

int break_wake_fd() { return g_wake_read; }

void request_break_from_output()
{
    if (!g_requested)
        note_request();
}

bool break_pending() { return g_requested && !g_taken; }

void take_break()
{
    g_taken = true;
    drain_wake_pipe();
}

void note_continued() noexcept
{
    g_continued = 1;
    g_continues = g_continues + 1;
    wake_machine();
}

bool take_continued()
{
    if (!g_continued)
        return false;
    g_continued = 0;
    drain_wake_pipe();
    return true;
}

int continues() { return g_continues; }

void watch_keyboard_for_esc(int fd, std::function<bool()> esc_typed)
{
    g_keyboard_fd = fd;
    g_esc_typed = std::move(esc_typed);
}

void stop_watching_keyboard()
{
    g_keyboard_fd = -1;
    g_esc_typed = nullptr;
}

std::vector<int> end_request_fds()
{
    std::vector<int> fds;
    for (int fd : {g_wake_read, g_keyboard_fd}) {
        if (fd >= 0)
            fds.push_back(fd);
    }
    return fds;
}

bool end_requested() { return break_pending() || (g_esc_typed && g_esc_typed()); }

}  // namespace pc::host
