// The host's standard output as the PC's console. Every byte is drawn as the PC screen draws
// it (screen_glyphs), in the encoding of the user's locale, on a terminal and in a file or
// pipe alike, so that no byte from a serial line reaches a terminal as a control, also through
// a pipe. The kinds of output differ in their line ends:
//   - a terminal gets the program's carriage returns and line feeds as they come, so the
//     percentage redrawn in place stays live; a platform message on the same terminal starts
//     on a line of its own, and the row the program was writing is shown again below it when
//     the program goes on writing (once, after any number of messages); a run that ends
//     inside a row ends it; a write that would leave the screen exactly as it is (the
//     percentage redrawn over itself) is not made;
//   - a file or pipe is a log: each row goes out once, as the screen finally showed it (its
//     redraws drawn over each other), ending in a line feed alone, so a log holds no carriage
//     return or other control; a row still open at the end of the run goes out then. A message
//     into the same log (2>&1) thus never lands inside a row, and standard output is then
//     unbuffered (is_screen()), so the rows written before a message come before it.
// SERIAL_SCREEN=cp866 writes the bytes exactly as the program wrote them, to any output.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A resize of the terminal since the console last looked (SIGWINCH).
volatile std::sig_atomic_t g_resized = 0;

void note_resize(int) { g_resized = 1; }

// The terminal tells of a resize; the handler only sets a flag, and system calls it interrupts
// go on. False when that cannot be had.
bool watch_resizes()
{
    struct sigaction action {};
    action.sa_handler = note_resize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGWINCH, &action, nullptr) == 0;
}

void stop_watching_resizes()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);
}

// The text of one write to the output, built in a buffer kept from write to write.
class OutputText {
public:
    void clear() { m_size = 0; }
    void add(const ScreenRenderer &renderer, std::span<const uint8_t> bytes)
    {
        char *end = renderer.render_into(bytes, room(renderer.room_for(bytes.size())));
        m_size = static_cast<size_t>(end - m_buffer.data());
    }
    void add(char control)
    {
        *room(1) = control;
        ++m_size;
    }
    std::string_view text() const { return {m_buffer.data(), m_size}; }

private:
    // Where `size` more bytes can be written.
    char *room(size_t size)
    {
        if (m_buffer.size() < m_size + size)
            m_buffer.resize(std::max(2 * m_buffer.size(), m_size + size));
        return m_buffer.data() + m_size;
    }

    std::vector<char> m_buffer;
    size_t m_size = 0;
};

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
        if (m_is_screen) {
            m_columns = terminal_columns();
            m_continues = continues();
            m_redraws_left_out = watch_resizes();
        }
    }
    ~HostConsole() override
    {
        if (!m_renderer)
            return;
        unregister_restore(*this);
        if (m_beside_reports)
            set_report_neighbour(nullptr);
        if (m_redraws_left_out)
            stop_watching_resizes();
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
        if (!m_row.empty() && !m_row_broken) {
            if (m_is_screen) {
                write_all("\r\n");
            } else {
                m_text.clear();
                end_log_row();
                write_all(m_text.text());
            }
        }
        m_row.clear();
        m_row_broken = false;
    }

private:
    bool write_to_screen(std::span<const uint8_t> bytes)
    {
        if (changes_nothing_shown(bytes))
            return true;
        m_text.clear();
        if (m_row_broken) {
            look_outside();
            add_row_shown_again();  // on a line of its own: the screen shows the row whole
            m_outside_change = false;
        }
        m_row_broken = false;
        m_text.add(*m_renderer, bytes);
        m_row.take(bytes);
        if (m_row.cells().size() > screen_row_limit)
            drop_whole_rows();
        if (m_outside_change && shows_the_whole_row(bytes))
            m_outside_change = false;
        return write_all(m_text.text());
    }

    // True when the write would leave the screen exactly as it is: a redraw of the row as it
    // stands, which fits on one line of the terminal, of a screen that shows the whole row as
    // the console wrote it (not resized since, nor written by the shell while the program
    // was stopped).
    bool changes_nothing_shown(std::span<const uint8_t> bytes)
    {
        if (!m_redraws_left_out || m_row_broken || m_row.empty() || !m_row.redraws_as_it_is(bytes))
            return false;
        look_outside();
        return !m_outside_change && row_fits_a_line();
    }

    // A resize or a continue since the last look: the width is read again, and the screen is
    // no longer known to show the row until the row is drawn whole again.
    void look_outside()
    {
        if (g_resized) {
            g_resized = 0;
            m_columns = terminal_columns();
            m_outside_change = true;
        }
        if (const int seen = continues(); seen != m_continues) {
            m_continues = seen;
            m_outside_change = true;
        }
    }

    // The row's text takes fewer bytes, and so fewer columns, than the terminal is wide: a
    // carriage return takes the cursor to its first cell.
    bool row_fits_a_line() const
    {
        size_t width = 0;
        for (uint8_t cell : m_row.cells()) {
            width += m_renderer->text(cell).size();
            if (width >= m_columns)
                return false;
        }
        return true;
    }

    // After `bytes`, the row on the screen is the console's: they end in a new row (a line
    // feed) or, after their last carriage return, draw every cell of the row.
    bool shows_the_whole_row(std::span<const uint8_t> bytes) const
    {
        const auto last_control = std::find_if(bytes.rbegin(), bytes.rend(), [](uint8_t byte) {
            return is_screen_control(byte);
        });
        if (last_control == bytes.rend())
            return false;
        const auto drawn = static_cast<size_t>(last_control - bytes.rbegin());
        return *last_control == '\n' || (*last_control == '\r' && drawn == m_row.cells().size());
    }

    bool write_to_log(std::span<const uint8_t> bytes)
    {
        m_text.clear();
        for (uint8_t byte : bytes) {
            if (byte != '\n')
                m_row.take(byte);
            if (byte == '\n' || m_row.cells().size() >= log_row_limit)
                end_log_row();
        }
        return m_text.text().empty() || write_all(m_text.text());
    }

    // The finished row (taken up to its line feed) goes into the text to write.
    void end_log_row()
    {
        m_text.add(*m_renderer, m_row.cells());
        m_text.add('\n');
        m_row.clear();
    }

    // The row as the screen showed it, with the cursor where it was.
    void add_row_shown_again()
    {
        const std::span<const uint8_t> cells = m_row.cells();
        m_text.add(*m_renderer, cells);
        if (m_row.cursor() < cells.size()) {
            m_text.add('\r');
            m_text.add(*m_renderer, cells.first(m_row.cursor()));
        }
    }

    void drop_whole_rows()
    {
        look_outside();
        const size_t columns = m_columns;
        const size_t excess = m_row.cells().size() - screen_row_limit / 2;
        m_row.drop_front((excess + columns - 1) / columns * columns);
    }

    bool m_is_screen;               // a terminal, not a log
    bool m_shown_as_it_comes;       // a terminal, or a log that messages share
    bool m_beside_reports = false;  // standard error shows on the same terminal
    std::optional<ScreenRenderer> m_renderer;  // none: the bytes go out as written
    ScreenLine m_row;
    bool m_row_broken = false;  // ended for a message, to be shown again
    OutputText m_text;
    // On a screen, a write that would change nothing on it is left out (resizes watched).
    bool m_redraws_left_out = false;
    size_t m_columns = default_columns;  // the terminal's width, read again after a resize
    int m_continues = 0;                 // continues after a stop seen so far
    bool m_outside_change = false;       // resized or continued, the row not drawn whole since
};

}  // namespace

std::unique_ptr<Console> make_console() { return std::make_unique<HostConsole>(); }

}  // namespace pc::host
