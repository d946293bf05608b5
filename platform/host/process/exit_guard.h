#pragma once
// Settings that must be put back on every way out of the program: the user's terminal modes,
// a serial line's termios.
//
// Two paths put them back. The orderly one: each owner registers itself once, and
// restore_all() runs its restore() (which may wait for output to drain or a connection to
// close) on the normal way out. The signal path: each owner also keeps a SignalRestore slot
// filled on the normal path with the descriptor, the settings found at start and whether the
// program set the descriptor for exclusive use; a handler only calls tcsetattr (and TIOCNXCL)
// from those slots (and TIOCMBIS/TIOCMBIC for a line's DTR and RTS), without allocating,
// locking or walking anything but the fixed table.

#include <csignal>

#include <termios.h>

namespace pc::host {

class Restorable {
public:
    virtual ~Restorable() = default;
    virtual void restore() noexcept = 0;
};

void register_restore(Restorable &owner);
void unregister_restore(Restorable &owner);
// The orderly restore, on the normal way out; never from a signal handler.
void restore_all() noexcept;

// One slot of the signal path's fixed table, held by the owner of a terminal or a line.
class SignalRestore {
public:
    enum class Kind { terminal, line };

    explicit SignalRestore(Kind kind) noexcept;
    ~SignalRestore();
    SignalRestore(const SignalRestore &) = delete;
    SignalRestore &operator=(const SignalRestore &) = delete;

    // From now on a handler puts `saved` back on `fd` (and clears its exclusive use, and puts
    // DTR and RTS back as `modem_bits` has them, when it holds TIOCM bits, not -1).
    void arm(int fd, const termios &saved, bool clear_exclusive, int modem_bits = -1) noexcept;
    void disarm() noexcept;  // the descriptor is closed or its settings are back

private:
    int m_slot = -1;  // none when the table is full: the orderly path still restores
};

// What the handlers call: every armed slot, or only the user's terminals (a stop).
void restore_from_signal() noexcept;
void restore_terminals_from_signal() noexcept;
// Ends the process as `signal_number` does by default, from its own handler.
[[noreturn]] void end_as_signal(int signal_number) noexcept;

// Every signal whose default action ends the process, other than the break requests
// (SIGINT, SIGTERM, SIGHUP: break_requests.h) and SIGPIPE (ignored there): a fault, Ctrl-\, a
// limit or a signal that nobody asked the program to take. Each ends the program at once, as
// it would have, after the settings are put back from the slots. SIGPOLL is SIGIO here.
inline constexpr int ending_signals[] = {
    SIGSEGV, SIGBUS,    SIGFPE,  SIGILL, SIGABRT, SIGQUIT, SIGALRM,   SIGUSR1, SIGUSR2,
    SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS, SIGTRAP, SIGPWR,  SIGSTKFLT, SIGIO,
};

// Installs the handler of every ending signal; one ignored at start (a parent's choice) stays
// ignored. SIGXFSZ is ignored instead: the capture or the trace going over the file-size limit
// then fails its write with EFBIG and is reported as a write that failed, the rest of the run
// (the line's settings, the user's terminal, the program's own status) as on a full disk.
void install_fatal_signal_restore();

}  // namespace pc::host
