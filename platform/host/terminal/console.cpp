// The host's standard output as the PC's console: on a terminal every byte is drawn as the PC
// screen draws it (screen_glyphs), elsewhere the bytes go out exactly as written.

#include <cerrno>
#include <optional>
#include <string>

#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include "platform/host/process/break_requests.h"
#include "platform/host/terminal/screen_glyphs.h"
#include "platform/host/terminal/terminal_parts.h"

namespace pc::host {
namespace {

constexpr int stdout_fd = STDOUT_FILENO;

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
bool write_all(int fd, const uint8_t *data, size_t size)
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

class HostConsole final : public Console {
public:
    HostConsole() : m_is_screen(isatty(stdout_fd) == 1)
    {
        // The encoding of the locale start-up selected (setlocale(LC_CTYPE, "")).
        if (m_is_screen)
            m_renderer.emplace(nl_langinfo(CODESET));
    }

    bool is_screen() const override { return m_is_screen; }

    bool write(std::span<const uint8_t> bytes) override
    {
        if (!m_renderer)
            return write_all(stdout_fd, bytes.data(), bytes.size());
        m_rendered.clear();
        m_renderer->render(bytes, m_rendered);
        return write_all(stdout_fd, reinterpret_cast<const uint8_t *>(m_rendered.data()),
                         m_rendered.size());
    }

private:
    bool m_is_screen;
    std::optional<ScreenRenderer> m_renderer;
    std::string m_rendered;
};

}  // namespace

std::unique_ptr<Console> make_console() { return std::make_unique<HostConsole>(); }

}  // namespace pc::host
