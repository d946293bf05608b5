#include "platform/host/process/exit_guard.h"

#include <array>
#include <atomic>
#include <csignal>

namespace pc::host {
namespace {

// A fixed table, so the signal path walks it without locks or allocation.
constexpr int max_owners = 16;
std::array<std::atomic<Restorable *>, max_owners> g_owners{};

void restore_and_reraise(int signal_number)
{
    restore_all();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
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

void install_fatal_signal_restore()
{
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction action {};
        action.sa_handler = restore_and_reraise;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace pc::host
