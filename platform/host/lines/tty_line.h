#pragma once
// A serial port, a USB serial adapter or a pseudo-terminal's slave behind an emulated 8250,
// through termios. Never taken: a terminal that is some process's controlling terminal, a
// line another program holds in exclusive use (asked with TIOCGEXCL first, so root respects
// it too). A line lost is reopened by its name only when it is the same line again (see
// tty_identity.h). The line is taken for this program alone (flock and TIOCEXCL), its
// settings and modem lines are saved and put back on every way out, and it carries exactly
// what the UART programs: raw bytes, the rate of the divisor, the word format, DTR and RTS.
// A pseudo-terminal has no modem lines: it is a three-wire line with RTS looped to CTS and
// DTR to DSR and DCD.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <termios.h>

#include "platform/host/lines/stream_line.h"
#include "platform/host/lines/tty_identity.h"
#include "platform/host/lines/tty_termios2.h"
#include "platform/host/process/exit_guard.h"

namespace pc::host {

// The rate of a divisor, 115200 / divisor to the nearest bit per second (a divisor of 0 acts
// as 65536), and the standard Bnnnn constant when one has exactly that rate.
struct TtyRateChoice {
    uint32_t rate = 0;
    std::optional<speed_t> standard;
    bool operator==(const TtyRateChoice &) const = default;
};
TtyRateChoice rate_for_divisor(uint16_t divisor);
// The standard constant closest to `rate`, for a device that takes no arbitrary rate.
speed_t nearest_standard_rate(uint32_t rate);

// The c_cflag bits of a word format: CS5 to CS8, CSTOPB, PARENB, PARODD, CMSPAR.
inline constexpr tcflag_t format_flag_mask = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
tcflag_t format_flags(const LineSettings &settings);

// Raw bytes both ways, the receiver on, the modem status lines ignored by the kernel and no
// flow control of its own: the program sees and drives the lines itself.
void make_raw_line(termios &attributes);

class TtyLine final : public StreamLine, private Restorable {
public:
    static Result<std::unique_ptr<TtyLine>> open(const std::string &path, std::string label,
                                                 LineReporter reporter);
    ~TtyLine() override;
    TtyLine(const TtyLine &) = delete;
    TtyLine &operator=(const TtyLine &) = delete;

    void configure(const LineSettings &settings) override;
    void set_modem_outputs(ModemOutputs outputs) override;
    ModemInputs modem_inputs(Nanos now) override;

    bool has_modem_lines() const { return m_has_modem_lines; }

private:
    // What the device had before this program took it.
    struct SavedTty {
        termios attributes{};
        std::optional<TtyRate> rate;
        std::optional<int> modem_bits;  // none on a line without modem lines
    };
    static constexpr Nanos input_refresh_interval = std::chrono::milliseconds(1);

    TtyLine(Fd fd, SavedTty saved, std::string path, TtyIdentity identity, std::string label,
            LineReporter reporter);

    Fd reopen(Nanos now) override;
    std::optional<std::string> why_not_reopened() const override;
    bool on_back() override;
    void on_lost() override { m_signal_restore.disarm(); }
    std::optional<int> unsent_bytes() override;
    void restore() noexcept override;

    bool take_line();
    bool apply_outputs();
    bool apply_break(bool on);
    void lose_if_gone(int error);
    ModemInputs read_modem_inputs();
    void drain_output();

    SavedTty m_saved;
    std::string m_path;
    TtyIdentity m_identity;  // what the path stood for when the line was last taken
    bool m_has_modem_lines = false;
    std::optional<LineSettings> m_settings;  // none until the UART programs the line
    ModemOutputs m_outputs;
    ModemInputs m_inputs;
    Nanos m_inputs_read_at{0};
    bool m_inputs_valid = false;
    SignalRestore m_signal_restore{SignalRestore::Kind::line};
};

}  // namespace pc::host
