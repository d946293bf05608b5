#pragma once
// Settings that must be put back on every way out of the program: the user's terminal modes,
// a serial line's termios. Each owner registers itself once; restore_all() runs at exit, on a
// second break request and on a fatal signal, so restore() may use only async-signal-safe
// calls (tcsetattr, ioctl, write) and must be harmless when called twice.

namespace pc::host {

class Restorable {
public:
    virtual ~Restorable() = default;
    virtual void restore() noexcept = 0;
};

void register_restore(Restorable &owner);
void unregister_restore(Restorable &owner);
void restore_all() noexcept;

// Installs handlers for the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): they
// restore everything registered and then let the signal end the process as it would have.
void install_fatal_signal_restore();

}  // namespace pc::host
