#pragma once
// The kernel's arbitrary-rate interface for ttys (struct termios2 with BOTHER), kept in its own
// file because the kernel's termios headers clash with <termios.h>. errno is left as the
// failing call set it.

#include <cstdint>
#include <optional>

namespace pc::host {

struct TtyRate {
    uint32_t output = 0;     // bits per second, as the kernel holds it
    bool arbitrary = false;  // set through BOTHER rather than a standard Bnnnn constant
};

std::optional<TtyRate> read_tty_rate(int fd) noexcept;
// Sets input and output to `rate` exactly (the input follows the output).
bool set_arbitrary_tty_rate(int fd, uint32_t rate) noexcept;

}  // namespace pc::host
