#include "platform/host/process/exit_guard.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <sys/ioctl.h>
#include <unistd.h>

namespace pc::host {
namespace {

// Fixed tables, so neither path allocates and the signal path takes no lock.
constexpr int max_owners = 16;
std::array<std::atomic<Restorable *>, max_owners> g_owners{};

// A slot is taken by its owner, then armed and disarmed on the normal path; a handler reads
// an armed slot only. The fields are written while the slot is not armed.
struct Slot {
    std::atomic<bool> taken{false};
    volatile std::sig_atomic_t armed = 0;
    SignalRestore::Kind kind = SignalRestore::Kind::line;
    int fd = -1;
    termios saved{};
    bool clear_exclusive = false;
    int modem_bits = -1;  // DTR and RTS as found (TIOCM bits); -1: left as they are
};
constexpr int max_slots = 16;
std::array<Slot, max_slots> g_slots;

// Changing a terminal from the background would stop the process with SIGTTOU; putting the
// user's own settings back must not.
void put_back(const Slot &slot) noexcept
{
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    const bool blocked = sigprocmask(SIG_BLOCK, &block, &previous) == 0;
    while (tcsetattr(slot.fd, TCSANOW, &slot.saved) != 0 && errno == EINTR) {
    }
    if (slot.modem_bits >= 0) {
        int raise = slot.modem_bits & (TIOCM_DTR | TIOCM_RTS);
        int drop = (TIOCM_DTR | TIOCM_RTS) & ~raise;
        (void)ioctl(slot.fd, TIOCMBIS, &raise);
        (void)ioctl(slot.fd, TIOCMBIC, &drop);
    }
    if (slot.clear_exclusive)
        (void)ioctl(slot.fd, TIOCNXCL);  // nothing more to do about a failure on the way out
    if (blocked)
        sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void restore_slots(bool terminals_only) noexcept
{
    const int saved_errno = errno;
    for (const Slot &slot : g_slots) {
        if (slot.armed && (!terminals_only || slot.kind == SignalRestore::Kind::terminal))
            put_back(slot);
    }
    errno = saved_errno;
}

void restore_and_reraise(int signal_number)
{
    restore_from_signal();
    end_as_signal(signal_number);
}

}  // namespace

void register_restore(Restorable &owner)
{
    for (auto &slot : g_owners) {
        Restorable *expected = nullptr;
        if (slot.compare_exchange_strong(expected, &owner))
            return;
    }
}

void unregister_restore(Restorable &owner)
{
    for (auto &slot : g_owners) {
        Restorable *expected = &owner;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

void restore_all() noexcept
{
    // Last registered first, as destructors would run.
    for (auto it = g_owners.rbegin(); it != g_owners.rend(); ++it) {
        if (Restorable *owner = it->load())
            owner->restore();
    }
}

SignalRestore::SignalRestore(Kind kind) noexcept
{
    for (int index = 0; index < max_slots; ++index) {
        bool expected = false;
        if (g_slots[index].taken.compare_exchange_strong(expected, true)) {
            m_slot = index;
            g_slots[index].kind = kind;
            return;
        }
    }
}

SignalRestore::~SignalRestore()
{
    disarm();
    if (m_slot >= 0)
        g_slots[m_slot].taken.store(false);
}

void SignalRestore::arm(int fd, const termios &saved, bool clear_exclusive,
                        int modem_bits) noexcept
{
    if (m_slot < 0)
        return;
    Slot &slot = g_slots[m_slot];
    slot.armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.fd = fd;
    slot.saved = saved;
    slot.clear_exclusive = clear_exclusive;
    slot.modem_bits = modem_bits;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.armed = 1;
}

void SignalRestore::disarm() noexcept
{
    if (m_slot >= 0)
        g_slots[m_slot].armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void restore_from_signal() noexcept { restore_slots(false); }

void restore_terminals_from_signal() noexcept { restore_slots(true); }

void end_as_signal(int signal_number) noexcept
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // a signal whose default is to go on (none of ours)
}

void install_fatal_signal_restore()
{
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int blocked : ending_signals)
        sigaddset(&action.sa_mask, blocked);  // one handler at a time puts the settings back
    action.sa_flags = SA_RESETHAND;
    for (int signal_number : ending_signals) {
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace pc::host
