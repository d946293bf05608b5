// The host keyboard: the user's terminal in raw mode, decoded into DOS key codes, or the
// bytes of standard input when it is a file or a pipe. A break request (break_requests.h)
// comes first, as an Esc.

#include <array>
#include <cerrno>
#include <deque>
#include <memory>
#include <span>

#include <poll.h>
#include <unistd.h>

#include "platform/host/process/break_requests.h"
#include "platform/host/process/host_clock.h"
#include "platform/host/terminal/key_decoder.h"
#include "platform/host/terminal/terminal_mode.h"
#include "platform/host/terminal/terminal_parts.h"
#include "platform/posix/system_call.h"

namespace pc::host {
namespace {

constexpr uint8_t esc_key = 27;

// Reads what a descriptor holds now, never waiting. After the end of the input (or a read
// error, or a terminal hung up) it reads no more and offers no descriptor to wait on: an
// idle machine polling a descriptor at its end would spin.
class InputReader {
public:
    explicit InputReader(int fd) : m_fd(fd) {}
    // False when the descriptor, found empty a moment ago, is not due to be looked at again.
    bool look_due(Nanos now) const { return now >= m_next_look; }
    std::span<const uint8_t> read_available(Nanos now);
    // None at the end, and none while a wait has found data that no look has read yet: a
    // wait on it would end at once.
    int wait_fd() const { return m_at_end || m_known_readable ? -1 : m_fd; }
    // What a wait on wait_fd() found: readable, the next look reads at once; empty, it counts
    // as a look that found nothing.
    void after_wait(bool readable, Nanos now);

private:
    bool readable_now();

    int m_fd;
    bool m_at_end = false;
    bool m_known_readable = false;  // the last wait found data: read without looking first
    Nanos m_next_look = Nanos::min();
    std::array<uint8_t, 256> m_buffer{};
};

bool InputReader::readable_now()
{
    pollfd watch{m_fd, POLLIN, 0};
    const int ready = posix::retry_on_eintr([&] { return poll(&watch, 1, 0); });
    if (ready < 0)
        m_at_end = true;
    return ready > 0;  // data, or an end or error that the read will tell
}

[[gnu::hot]] void InputReader::after_wait(bool readable, Nanos now)
{
    m_known_readable = readable;
    m_next_look = readable ? Nanos::min() : now + empty_look_interval;
}

std::span<const uint8_t> InputReader::read_available(Nanos now)
{
    if (m_at_end)
        return {};
    const bool readable = m_known_readable || readable_now();
    m_known_readable = false;
    if (!readable) {
        m_next_look = now + empty_look_interval;
        return {};
    }
    const ssize_t got =
        posix::retry_on_eintr([&] { return read(m_fd, m_buffer.data(), m_buffer.size()); });
    if (got > 0)
        return {m_buffer.data(), static_cast<std::size_t>(got)};
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return {};
    m_at_end = true;
    return {};
}

// The break request before any typed key. A continue after a stop is taken here, on the
// main path, at the program's next look at the keyboard.
class HostKeyboard : public Keyboard {
public:
    [[gnu::hot]] bool key_waiting(Nanos now) final
    {
        take_continue();
        return break_pending() || has_key(now);
    }

    uint8_t read_key(Nanos now) final
    {
        take_continue();
        m_last_was_break = break_pending();
        if (m_last_was_break) {
            take_break();
            return esc_key;
        }
        return has_key(now) ? next_key() : 0;
    }

    bool last_key_was_break() const final { return m_last_was_break; }

protected:
    virtual bool has_key(Nanos now) = 0;
    virtual uint8_t next_key() = 0;
    virtual void on_continued() {}

private:
    void take_continue()
    {
        if (take_continued())
            on_continued();
    }

    bool m_last_was_break = false;
};

class TerminalKeyboard final : public HostKeyboard {
public:
    TerminalKeyboard(int fd, std::unique_ptr<TerminalMode> mode)
        : m_mode(std::move(mode)), m_input(fd)
    {
        watch_keyboard_for_esc(fd, [this] { return esc_typed(); });
    }
    ~TerminalKeyboard() override { stop_watching_keyboard(); }
    TerminalKeyboard(const TerminalKeyboard &) = delete;
    TerminalKeyboard &operator=(const TerminalKeyboard &) = delete;

    [[gnu::hot]] WaitHint wait_hint(Nanos) const override
    {
        return {m_input.wait_fd(), m_decoder.deadline()};
    }
    void after_idle_wait(bool readable, Nanos now) override { m_input.after_wait(readable, now); }

private:
    void on_continued() override
    {
        if (m_mode)
            m_mode->reapply();
    }

    [[gnu::hot]] bool has_key(Nanos now) override
    {
        if (!m_decoder.sequence_pending() && !m_input.look_due(now))
            return m_decoder.key_waiting();
        std::span<const uint8_t> bytes = m_input.read_available(now);
        if (bytes.empty()) {
            m_decoder.settle(now);  // looked, and nothing followed a pending Esc
        } else {
            // Bytes that continue a pending sequence may have come any time since the last
            // look, so they count from then: a program slow to look (a beep, a long write)
            // does not break a cursor key in two. Other bytes count from now.
            m_decoder.feed(bytes, m_decoder.sequence_pending() ? m_last_look : now);
        }
        m_last_look = now;
        return m_decoder.key_waiting();
    }

    uint8_t next_key() override { return m_decoder.next_key(); }

    // For a wait outside the machine: reads and decodes what has come, keeping the keys.
    bool esc_typed()
    {
        has_key(HostClock().now());
        return m_decoder.holds_key(esc_key);
    }

    std::unique_ptr<TerminalMode> m_mode;  // none when the terminal refused raw mode
    InputReader m_input;
    KeyDecoder m_decoder;
    Nanos m_last_look{};
};

// A file or a pipe: each byte is one key code, as it is.
class StreamKeyboard final : public HostKeyboard {
public:
    explicit StreamKeyboard(int fd) : m_input(fd) {}

    WaitHint wait_hint(Nanos) const override { return {m_input.wait_fd(), never}; }
    void after_idle_wait(bool readable, Nanos now) override { m_input.after_wait(readable, now); }

private:
    bool has_key(Nanos now) override
    {
        if (m_keys.empty() && m_input.look_due(now)) {
            std::span<const uint8_t> bytes = m_input.read_available(now);
            m_keys.insert(m_keys.end(), bytes.begin(), bytes.end());
        }
        return !m_keys.empty();
    }

    uint8_t next_key() override
    {
        uint8_t code = m_keys.front();
        m_keys.pop_front();
        return code;
    }

    InputReader m_input;
    std::deque<uint8_t> m_keys;
};

}  // namespace

std::unique_ptr<Keyboard> make_keyboard()
{
    if (isatty(STDIN_FILENO))
        return std::make_unique<TerminalKeyboard>(STDIN_FILENO,
                                                  TerminalMode::enter_raw(STDIN_FILENO));
    return std::make_unique<StreamKeyboard>(STDIN_FILENO);
}

}  // namespace pc::host
