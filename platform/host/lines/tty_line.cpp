#include "platform/host/lines/tty_line.h"

#include "platform/host/process/translate.h"
#include "platform/line_timing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/lines/line_check.h"
#include "platform/host/lines/line_users.h"
#include "platform/posix/system_call.h"

namespace pc::host {
namespace {

struct StandardRate {
    uint32_t rate;
    speed_t constant;
};
constexpr std::array<StandardRate, 17> standard_rates{{
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
}};

// Why a device cannot be had; a system failure appends the system's words.
namespace message {
constexpr const char *in_exclusive_use = N_("held by another program (in exclusive use)");
constexpr const char *locked = N_("held by another program (locked)");
constexpr const char *not_a_tty = N_("not a serial line or terminal");
constexpr const char *cannot_lock = N_("cannot lock it");
constexpr const char *cannot_take = N_("cannot take it for exclusive use");
constexpr const char *cannot_set_up = N_("cannot set the line up");
constexpr const char *terminal_of = N_("in use as the terminal of %s");
constexpr const char *changed = N_("changed while being opened");
constexpr const char *pty_not_reopened =
    N_("a pseudo-terminal's number may go to another terminal");
}  // namespace message

constexpr int output_lines = TIOCM_DTR | TIOCM_RTS;
constexpr int drain_attempts = 250;  // of 1 ms each: a byte or two at the slowest rates
constexpr timespec drain_pause{0, 1'000'000};

// A device that has no modem lines (a pseudo-terminal) answers the modem ioctls so.
bool no_modem_lines_error(int error) { return error == ENOTTY || error == EINVAL; }

bool device_gone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

int ioctl_retrying(int fd, unsigned long request, int *argument)
{
    int result = 0;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

bool get_attributes(int fd, termios &attributes)
{
    int result = 0;
    do {
        result = ::tcgetattr(fd, &attributes);
    } while (result < 0 && errno == EINTR);
    return result == 0;
}

bool set_attributes(int fd, const termios &attributes)
{
    int result = 0;
    do {
        result = ::tcsetattr(fd, TCSANOW, &attributes);
    } while (result < 0 && errno == EINTR);
    return result == 0;
}

bool set_standard_rate(int fd, termios &attributes, speed_t rate)
{
    return ::cfsetispeed(&attributes, rate) == 0 && ::cfsetospeed(&attributes, rate) == 0 &&
           set_attributes(fd, attributes);
}

bool apply_line_settings(int fd, const LineSettings &settings)
{
    termios attributes{};
    if (!get_attributes(fd, attributes))
        return false;
    make_raw_line(attributes);
    attributes.c_cflag = (attributes.c_cflag & ~format_flag_mask) | format_flags(settings);
    const TtyRateChoice choice = rate_for_divisor(settings.divisor);
    if (choice.standard)
        return set_standard_rate(fd, attributes, *choice.standard);
    if (!set_attributes(fd, attributes))
        return false;
    if (set_arbitrary_tty_rate(fd, choice.rate))
        return true;
    return set_standard_rate(fd, attributes, nearest_standard_rate(choice.rate));
}

// The reason a held line cannot be had, with the process that holds it.
Failure held(const char *reason, const TtyIdentity &identity)
{
    const std::optional<std::string> holder = who_holds(identity.node, "/", ::getpid());
    if (!holder)
        return Failure{tr(reason)};
    return Failure{std::string(tr(reason)) + "; " + *holder};
}

bool in_exclusive_use(int fd)
{
    int exclusive = 0;
    return ioctl_retrying(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// A name such as /dev/tty stands for another terminal, the one the kernel opened: whose
// terminal that is, when it is another device than the name's own (asked before of that).
std::optional<ProcessName> owner_behind_alias(int fd, dev_t named)
{
    unsigned int encoded = 0;
    if (::ioctl(fd, TIOCGDEV, &encoded) != 0)
        return std::nullopt;
    const dev_t opened = device_from_kernel_number(encoded);
    if (opened == named)
        return std::nullopt;
    return terminal_owner("/", opened);
}

// Opens the device for this program alone: a line another program holds in exclusive use is
// left as it is, even where the open succeeds (as root).
Result<Fd> open_exclusive(const std::string &path, const TtyIdentity &identity)
{
    Fd fd(posix::retry_on_eintr(
        [&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.valid()) {
        if (errno == EBUSY)
            return held(message::in_exclusive_use, identity);
        return system_failure();
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_rdev != identity.rdev)
        return Failure{tr(message::changed)};
    termios attributes{};
    if (!get_attributes(fd.get(), attributes)) {
        if (errno == ENOTTY)
            return Failure{tr(message::not_a_tty)};
        return system_failure();
    }
    if (const std::optional<ProcessName> owner = owner_behind_alias(fd.get(), identity.rdev))
        return Failure{tr(message::terminal_of, describe_process(*owner))};
    if (in_exclusive_use(fd.get()))
        return held(message::in_exclusive_use, identity);
    if (posix::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        if (errno == EWOULDBLOCK)
            return held(message::locked, identity);
        return system_failure(tr(message::cannot_lock));
    }
    if (ioctl_retrying(fd.get(), TIOCEXCL, nullptr) != 0)
        return system_failure(tr(message::cannot_take));
    return fd;
}

// Everything that may refuse a line, in order: what the name stands for and whose terminal it
// is (asked before the device is opened at all), then the open for this program alone.
Result<Fd> take_device(const std::string &path, const TtyIdentity &identity)
{
    if (const std::optional<std::string> refusal = why_not_taken(identity.node, "/", ::getpid()))
        return Failure{*refusal};
    return open_exclusive(path, identity);
}

std::optional<int> read_modem_bits(int fd)
{
    int bits = 0;
    if (ioctl_retrying(fd, TIOCMGET, &bits) != 0)
        return std::nullopt;
    return bits;
}

// The last bytes leave at the programmed rate before the device's own settings return; a
// bounded wait, since it also runs on the signal path (ioctl and nanosleep only).
void wait_until_sent(int fd) noexcept
{
    for (int attempt = 0; attempt < drain_attempts; ++attempt) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return;
        ::nanosleep(&drain_pause, nullptr);
    }
}

ModemInputs inputs_from_bits(int bits)
{
    return ModemInputs{.cts = (bits & TIOCM_CTS) != 0,
                       .dsr = (bits & TIOCM_DSR) != 0,
                       .ri = (bits & TIOCM_RNG) != 0,
                       .dcd = (bits & TIOCM_CAR) != 0};
}

}  // namespace

TtyRateChoice rate_for_divisor(uint16_t divisor)
{
    const uint32_t rate = baud_rate(divisor);
    for (const StandardRate &standard : standard_rates) {
        if (standard.rate == rate)
            return TtyRateChoice{rate, standard.constant};
    }
    return TtyRateChoice{rate, std::nullopt};
}

speed_t nearest_standard_rate(uint32_t rate)
{
    const StandardRate *best = &standard_rates.front();
    for (const StandardRate &standard : standard_rates) {
        if (std::labs(long(standard.rate) - long(rate)) < std::labs(long(best->rate) - long(rate)))
            best = &standard;
    }
    return best->constant;
}

tcflag_t format_flags(const LineSettings &settings)
{
    static constexpr std::array<tcflag_t, 4> sizes{CS5, CS6, CS7, CS8};
    tcflag_t flags = sizes[std::clamp(settings.data_bits, 5, 8) - 5];
    if (settings.stop_bits == 2)
        flags |= CSTOPB;
    switch (settings.parity) {
    case Parity::none: break;
    case Parity::odd: flags |= PARENB | PARODD; break;
    case Parity::even: flags |= PARENB; break;
    case Parity::mark: flags |= PARENB | CMSPAR | PARODD; break;
    case Parity::space: flags |= PARENB | CMSPAR; break;
    }
    return flags;
}

void make_raw_line(termios &attributes)
{
    ::cfmakeraw(&attributes);
    attributes.c_cflag |= CREAD | CLOCAL;
    attributes.c_cflag &= ~CRTSCTS;
    attributes.c_iflag &= ~(IXON | IXOFF | IXANY);
    attributes.c_cc[VMIN] = 1;
    attributes.c_cc[VTIME] = 0;
}

Result<std::unique_ptr<TtyLine>> TtyLine::open(const std::string &path, std::string label,
                                               LineReporter reporter)
{
    Result<TtyIdentity> identity = identify_tty(path);
    if (!identity.ok())
        return Failure{identity.error()};
    Result<Fd> fd = take_device(path, identity.value());
    if (!fd.ok())
        return Failure{fd.error()};
    SavedTty saved;
    if (!get_attributes(fd.value().get(), saved.attributes))
        return system_failure();
    saved.rate = read_tty_rate(fd.value().get());
    saved.modem_bits = read_modem_bits(fd.value().get());
    std::unique_ptr<TtyLine> line(new TtyLine(std::move(fd.value()), saved, path, identity.value(),
                                              std::move(label), std::move(reporter)));
    if (!line->take_line())
        return system_failure(tr(message::cannot_set_up));
    return line;
}

TtyLine::TtyLine(Fd fd, SavedTty saved, std::string path, TtyIdentity identity, std::string label,
                 LineReporter reporter)
    : StreamLine(std::move(fd), std::move(label), std::move(reporter)),
      m_saved(saved),
      m_path(std::move(path)),
      m_identity(identity)
{
    register_restore(*this);
}

TtyLine::~TtyLine()
{
    drain_output();
    restore();
    unregister_restore(*this);
}

void TtyLine::configure(const LineSettings &settings)
{
    const bool break_changed = !m_settings || m_settings->send_break != settings.send_break;
    m_settings = settings;
    set_line_format(settings);
    if (!line_up())
        return;
    if (!apply_line_settings(fd(), settings) ||
        (break_changed && !apply_break(settings.send_break)))
        lose_if_gone(errno);
}

void TtyLine::set_modem_outputs(ModemOutputs outputs)
{
    m_outputs = outputs;
    if (line_up() && !apply_outputs())
        lose_if_gone(errno);
}

ModemInputs TtyLine::modem_inputs(Nanos now)
{
    keep_up(now);
    if (!line_up())
        return ModemInputs{};
    if (!m_has_modem_lines)
        return ModemInputs{
            .cts = m_outputs.rts, .dsr = m_outputs.dtr, .ri = false, .dcd = m_outputs.dtr};
    if (!m_inputs_valid || now - m_inputs_read_at >= input_refresh_interval) {
        m_inputs = read_modem_inputs();
        m_inputs_read_at = now;
    }
    return line_up() ? m_inputs : ModemInputs{};
}

ModemInputs TtyLine::read_modem_inputs()
{
    const std::optional<int> bits = read_modem_bits(fd());
    if (!bits) {
        lose_if_gone(errno);
        return m_inputs;
    }
    m_inputs_valid = true;
    return inputs_from_bits(*bits);
}

// Only the same line again, taken as at the start; nothing is opened otherwise.
Fd TtyLine::reopen(Nanos)
{
    const Result<TtyIdentity> now = identify_tty(m_path);
    if (!now.ok() || !same_line_again(m_identity, now.value()))
        return Fd{};
    Result<Fd> fd = take_device(m_path, now.value());
    if (!fd.ok())
        return Fd{};
    m_identity = now.value();
    return std::move(fd.value());
}

std::optional<std::string> TtyLine::why_not_reopened() const
{
    if (may_come_back(m_identity))
        return std::nullopt;
    return tr(message::pty_not_reopened);
}

bool TtyLine::on_back()
{
    m_inputs_valid = false;
    return take_line();
}

// Raw mode, the programmed format when there is one, and the UART's DTR and RTS.
bool TtyLine::take_line()
{
    // Exclusive since it was opened; DTR and RTS as found, when the device has them.
    m_signal_restore.arm(fd(), m_saved.attributes, true, m_saved.modem_bits.value_or(-1));
    const bool answers_modem_ioctls = read_modem_bits(fd()).has_value();
    m_has_modem_lines = answers_modem_ioctls || !no_modem_lines_error(errno);
    termios attributes{};
    if (!get_attributes(fd(), attributes))
        return false;
    make_raw_line(attributes);
    if (!set_attributes(fd(), attributes))
        return false;
    if (m_settings && !apply_line_settings(fd(), *m_settings))
        return false;
    return apply_outputs();
}

bool TtyLine::apply_outputs()
{
    if (!m_has_modem_lines)
        return true;
    int raise = (m_outputs.dtr ? TIOCM_DTR : 0) | (m_outputs.rts ? TIOCM_RTS : 0);
    int drop = output_lines & ~raise;
    return (raise == 0 || ioctl_retrying(fd(), TIOCMBIS, &raise) == 0) &&
           (drop == 0 || ioctl_retrying(fd(), TIOCMBIC, &drop) == 0);
}

bool TtyLine::apply_break(bool on)
{
    if (ioctl_retrying(fd(), on ? TIOCSBRK : TIOCCBRK, nullptr) == 0)
        return true;
    return no_modem_lines_error(errno);  // a line that cannot send a break carries on without
}

void TtyLine::lose_if_gone(int error)
{
    if (device_gone(error))
        lose(errno_text(error));
}

// The kernel keeps no count of what a pseudo-terminal's peer has not read yet: it answers that
// queue as empty whatever it holds (a test keeps this so), and so it is found without asking.
std::optional<int> TtyLine::unsent_bytes()
{
    if (m_identity.kind == TtyKind::pseudo_terminal)
        return 0;
    int queued = 0;
    if (ioctl_retrying(fd(), TIOCOUTQ, &queued) != 0)
        return std::nullopt;
    return queued;
}

// What waits here goes to the device before its own settings return.
void TtyLine::drain_output()
{
    for (int attempt = 0; attempt < drain_attempts && line_up() && has_unsent(); ++attempt) {
        flush_unsent();
        if (has_unsent())
            ::nanosleep(&drain_pause, nullptr);
    }
}

// On the way out nothing more can be done about a call that fails, so the results are not
// looked at; each step is tried on its own.
void TtyLine::restore() noexcept
{
    const int line = fd();
    if (line < 0)
        return;
    m_signal_restore.disarm();
    wait_until_sent(line);
    ::tcsetattr(line, TCSANOW, &m_saved.attributes);
    if (m_saved.rate && m_saved.rate->arbitrary)
        set_arbitrary_tty_rate(line, m_saved.rate->output);
    if (m_saved.modem_bits) {
        int raise = *m_saved.modem_bits & output_lines;
        int drop = output_lines & ~raise;
        ::ioctl(line, TIOCMBIS, &raise);
        ::ioctl(line, TIOCMBIC, &drop);
    }
    ::ioctl(line, TIOCNXCL);  // this program's own: a line in exclusive use is never taken
}

}  // namespace pc::host
