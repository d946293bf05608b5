// The host's standard output as the PC's console. Every byte is drawn as the PC screen draws
// it (screen_glyphs), in the encoding of the user's locale, on a terminal and in a file or
// pipe alike, so that no byte from a serial line reaches a terminal as a control, also through
// a pipe. The kinds of output differ in their line ends:
//   - a terminal gets the program's carriage returns and line feeds as they come, so the
//     percentage redrawn in place stays live; a platform message on the same terminal starts
//     on a line of its own, and the row the program was writing is shown again below it when
//     the program goes on writing (once, after any number of messages); a run that ends
//     inside a row ends it;
//   - a file or pipe is a log: each row goes out once, as the screen finally showed it (its
//     redraws drawn over each other), ending in a line feed alone, so a log holds no carriage
//     return or other control; a row still open at the end of the run goes out then. A message
//     into the same log (2>&1) thus never lands inside a row, and standard output is then
//     unbuffered (is_screen()), so the rows written before a message come before it.
// SERIAL_SCREEN=cp866 writes the bytes exactly as the program wrote them, to any output.

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <langinfo.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/process/break_requests.h"
#include "platform/host/process/exit_guard.h"
#include "platform/host/process/report.h"
#include "platform/host/process/translate.h"
#include "platform/host/terminal/screen_glyphs.h"
#include "platform/host/terminal/screen_line.h"
#include "platform/host/terminal/terminal_parts.h"
#include "platform/posix/outside_text.h"

namespace pc::host {
namespace {

constexpr int stdout_fd = STDOUT_FILENO;

constexpr const char *screen_variable = "SERIAL_SCREEN";
constexpr std::string_view as_written_value = "cp866";
constexpr const char *unknown_screen_message =
    N_("%s=%s is not known; the screen is shown in the locale's encoding (%s=cp866 writes "
       "the bytes as the program wrote them)");

// A log's row longer than this goes out in pieces of it; a screen's row keeps this many cells
// to show again, dropping whole rows of the terminal's width from its start.
constexpr size_t log_row_limit = 4096;
constexpr size_t screen_row_limit = 1024;
constexpr unsigned short default_columns = 80;

// Waits until `fd` takes output again (standard output may have been left non-blocking).
bool wait_writable(int fd)
{
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        int ready = poll(&entry, 1, -1);
        if (ready >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Writes all of `size` bytes, completing partial writes; false when the output is gone. A
// reader that went away counts as a break request, so the program ends as on Esc.
bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;  // a stalled terminal is ended by a later break request's own handler
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd))
                return false;
        } else {
            if (written < 0 && errno == EPIPE)
                request_break_from_output();
            return false;
        }
    }
    return true;
}

bool write_all(std::string_view text) { return write_all(stdout_fd, text.data(), text.size()); }

// True when SERIAL_SCREEN asks for the program's bytes as they are; an unknown value is
// reported and the screen shown in the locale.
bool screen_as_written()
{
    const char *value = std::getenv(screen_variable);
    if (!value || *value == '\0')
        return false;
    if (strcasecmp(value, as_written_value.data()) == 0)
        return true;
    const std::string shown = posix::shown_safely(value);
    report(tr(unknown_screen_message, screen_variable, shown, screen_variable));
    return false;
}

// Standard error writes to the same terminal as standard output.
bool errors_share_the_screen()
{
    struct stat out{}, err{};
    return isatty(STDERR_FILENO) == 1 && fstat(stdout_fd, &out) == 0 &&
           fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

// Standard error writes to the same pipe or file as standard output.
bool errors_share_the_log()
{
    struct stat out{}, err{};
    return fstat(stdout_fd, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
           out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

unsigned short terminal_columns()
{
    winsize size{};
    if (ioctl(stdout_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return default_columns;
}

class HostConsole final : public Console, public ReportNeighbour, public Restorable {
public:
    HostConsole() : m_is_screen(isatty(stdout_fd) == 1), m_shown_as_it_comes(m_is_screen)
    {
        if (screen_as_written())
            return;
        // The encoding of the locale start-up selected (setlocale(LC_CTYPE, "")).
        m_renderer.emplace(nl_langinfo(CODESET));
        register_restore(*this);
        m_beside_reports = m_is_screen && errors_share_the_screen();
        if (m_beside_reports)
            set_report_neighbour(this);
        m_shown_as_it_comes = m_is_screen || errors_share_the_log();
    }
    ~HostConsole() override
    {
        if (!m_renderer)
            return;
        unregister_restore(*this);
        if (m_beside_reports)
            set_report_neighbour(nullptr);
    }
    HostConsole(const HostConsole &) = delete;
    HostConsole &operator=(const HostConsole &) = delete;

    bool is_screen() const override { return m_shown_as_it_comes; }

    bool write(std::span<const uint8_t> bytes) override
    {
        if (!m_renderer)
            return write_all(stdout_fd, reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return m_is_screen ? write_to_screen(bytes) : write_to_log(bytes);
    }

    void before_report() noexcept override
    {
        if (m_row_broken || m_row.empty())
            return;  // the cursor is at the start of a line
        m_row_broken = true;
        write_all("\r\n");
    }

    // The end of the run: the row still open ends, on a screen so that the shell's prompt
    // starts a line of its own, in a log as a line of it.
    void restore() noexcept override
    {
        if (!m_row.empty() && !m_row_broken)
            write_all(m_is_screen ? std::string("\r\n") : rendered(m_row.cells()) + '\n');
        m_row.clear();
        m_row_broken = false;
    }

private:
    bool write_to_screen(std::span<const uint8_t> bytes)
    {
        m_rendered.clear();
        if (m_row_broken)
            m_rendered = row_shown_again();
        m_row_broken = false;
        m_renderer->render(bytes, m_rendered);
        for (uint8_t byte : bytes)
            m_row.take(byte);
        if (m_row.cells().size() > screen_row_limit)
            drop_whole_rows();
        return write_all(m_rendered);
    }

    bool write_to_log(std::span<const uint8_t> bytes)
    {
        m_rendered.clear();
        for (uint8_t byte : bytes) {
            if (byte != '\n')
                m_row.take(byte);
            if (byte == '\n' || m_row.cells().size() >= log_row_limit)
                end_log_row();
        }
        return m_rendered.empty() || write_all(m_rendered);
    }

    // The finished row (taken up to its line feed) goes into the text to write.
    void end_log_row()
    {
        m_rendered += rendered(m_row.cells());
        m_rendered += '\n';
        m_row.clear();
    }

    std::string rendered(std::span<const uint8_t> cells) const
    {
        std::string text;
        m_renderer->render(cells, text);
        return text;
    }

    // The row as the screen showed it, with the cursor where it was.
    std::string row_shown_again() const
    {
        const std::span<const uint8_t> cells = m_row.cells();
        std::string text = rendered(cells);
        if (m_row.cursor() < cells.size())
            text += '\r' + rendered(cells.first(m_row.cursor()));
        return text;
    }

    void drop_whole_rows()
    {
        const size_t columns = terminal_columns();
        const size_t excess = m_row.cells().size() - screen_row_limit / 2;
        m_row.drop_front((excess + columns - 1) / columns * columns);
    }

    bool m_is_screen;               // a terminal, not a log
    bool m_shown_as_it_comes;       // a terminal, or a log that messages share
    bool m_beside_reports = false;  // standard error shows on the same terminal
    std::optional<ScreenRenderer> m_renderer;  // none: the bytes go out as written
    ScreenLine m_row;
    bool m_row_broken = false;  // ended for a message, to be shown again
    std::string m_rendered;
};

}  // namespace

std::unique_ptr<Console> make_console() { return std::make_unique<HostConsole>(); }

}  // namespace pc::host
