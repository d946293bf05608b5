#pragma once
// The user's terminal in the keyboard's raw mode: keys arrive one by one as typed, without
// echo, without line editing and without flow control, while Ctrl-C, Ctrl-\ and Ctrl-Z still
// raise their signals. The settings found at start are put back on every way out: by the
// destructor and the orderly restore at exit, and from the exit guard's signal slot on a
// forced end, Ctrl-\ and a fatal signal. Ctrl-Z puts them back from the slot while the
// program is stopped; when it continues in the foreground the keyboard, on the main path,
// enters raw mode again (reapply).

#include <memory>

#include <termios.h>

#include "platform/host/process/exit_guard.h"

namespace pc::host {

// The raw mode made from the terminal's settings `saved`.
termios raw_keyboard_settings(const termios &saved);

class TerminalMode final : public Restorable {
public:
    // Switches the terminal on `fd` to raw mode; nullptr when `fd` is no terminal or its
    // settings cannot be changed.
    static std::unique_ptr<TerminalMode> enter_raw(int fd);
    ~TerminalMode() override;
    TerminalMode(const TerminalMode &) = delete;
    TerminalMode &operator=(const TerminalMode &) = delete;

    // Puts the saved settings back; nothing to do when they are back.
    void restore() noexcept override;
    // Raw mode again after the program was stopped, when it runs in the foreground.
    void reapply() noexcept;

private:
    TerminalMode(int fd, const termios &saved);

    int m_fd;
    termios m_saved;
    termios m_raw;
    bool m_raw_applied = false;
    SignalRestore m_signal_restore{SignalRestore::Kind::terminal};
};

}  // namespace pc::host
