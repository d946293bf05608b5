#include "platform/host/lines/tcp_link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/process/translate.h"
#include "platform/posix/result.h"
#include "platform/posix/system_call.h"

namespace pc::host {
namespace {

// While a connect is in flight the socket only becomes writable, which the machine's idle
// wait does not watch; it looks again this often.
constexpr Nanos connect_poll_step = std::chrono::milliseconds(50);
// Queued output the socket did not take: look again soon.
constexpr Nanos flush_retry_step = std::chrono::milliseconds(1);
constexpr size_t read_chunk = 512;

Nanos monotonic_now() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail with a valid pointer
    return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

int poll_timeout_ms(Nanos now, Nanos until)
{
    if (until == never)
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

}  // namespace

std::string cannot_connect_text(const std::string &reason)
{
    return tr("cannot connect: %s", reason.empty() ? std::string(tr("no answer")) : reason);
}

std::string unconfirmed_news(size_t unconfirmed)
{
    return tr("%s bytes sent were not confirmed by the peer", std::to_string(unconfirmed));
}

TcpLink::TcpLink(std::string host, std::string port, TcpLinkTiming timing)
    : m_host(std::move(host)), m_port(std::move(port)), m_timing(timing)
{
}

TcpLink::~TcpLink() { close_socket(); }

std::optional<LinkEvent> TcpLink::update(Nanos now)
{
    if (!m_event) {
        if (m_state == State::idle && now >= m_retry_at)
            start_round(now);
        else if (m_state == State::connecting)
            check_connect(now);
        else if (m_state == State::up && now >= m_next_flush)
            flush(now);
    }
    return std::exchange(m_event, std::nullopt);
}

// Looks the name up again on every round, so a server that moved is found.
void TcpLink::start_round(Nanos now)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int status = getaddrinfo(m_host.c_str(), m_port.c_str(), &hints, &found);
    if (status != 0) {
        fail_round(status == EAI_SYSTEM ? errno_text(errno) : gai_strerror(status), now);
        return;
    }
    m_addresses.clear();
    for (addrinfo *entry = found; entry; entry = entry->ai_next) {
        Address address{};
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        address.family = entry->ai_family;
        m_addresses.push_back(address);
    }
    freeaddrinfo(found);
    m_next_address = 0;
    m_last_failure = tr("no address");
    try_next_address(now);
}

void TcpLink::try_next_address(Nanos now)
{
    while (m_next_address < m_addresses.size()) {
        const Address &address = m_addresses[m_next_address++];
        m_fd = Fd(socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!m_fd.valid()) {
            m_last_failure = errno_text(errno);
            continue;
        }
        int result = connect(m_fd.get(), reinterpret_cast<const sockaddr *>(&address.storage),
                             address.length);
        if (result == 0) {
            become_up();
            return;
        }
        if (errno == EINPROGRESS || errno == EINTR) {  // both complete in the background
            m_state = State::connecting;
            m_attempt_started = now;
            return;
        }
        m_last_failure = errno_text(errno);
        close_socket();
    }
    fail_round(m_last_failure, now);
}

void TcpLink::check_connect(Nanos now)
{
    pollfd watch{m_fd.get(), POLLOUT, 0};
    int ready = poll(&watch, 1, 0);
    if (ready < 0 && errno != EINTR) {
        m_last_failure = errno_text(errno);
    } else if (ready <= 0) {
        if (now - m_attempt_started < m_timing.connect_timeout)
            return;
        m_last_failure = errno_text(ETIMEDOUT);
    } else {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(m_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error == 0) {
            become_up();
            return;
        }
        m_last_failure = errno_text(error);
    }
    close_socket();
    try_next_address(now);
}

void TcpLink::become_up()
{
    // Each byte goes out at once; without this small writes wait for the peer's ACK. A
    // refusal leaves a working, if slower, line.
    int on = 1;
    (void)setsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_state = State::up;
    m_pending.clear();
    m_in_flight = 0;
    m_socket_sent_all = false;
    m_event = LinkEvent{LinkEvent::Kind::connected, {}};
}

void TcpLink::fail_round(const std::string &reason, Nanos now)
{
    m_state = State::idle;
    m_retry_at = now + m_timing.retry_interval;
    m_event = LinkEvent{LinkEvent::Kind::unreachable, reason};
}

// A reset empties the socket's queue before it is seen, so the count is the one of the last
// look, taken at every write and flush.
void TcpLink::drop(const std::string &reason, Nanos now)
{
    const size_t unconfirmed = m_pending.size() + m_in_flight;
    close_socket();
    m_pending.clear();
    m_in_flight = 0;
    m_state = State::idle;
    m_retry_at = now + m_timing.retry_interval;
    m_event = LinkEvent{LinkEvent::Kind::lost, reason, unconfirmed};
}

void TcpLink::look_at_unconfirmed()
{
    int in_socket = 0;
    if (ioctl(m_fd.get(), SIOCOUTQ, &in_socket) == 0 && in_socket >= 0)
        m_in_flight = static_cast<size_t>(in_socket);
}

void TcpLink::close_socket()
{
    m_fd.reset();  // nothing to do about a failed close of a socket we give up
}

// Reading waits for a step of budget, so that a server flooding the line wakes the machine a
// few times a second, not for every byte.
bool TcpLink::may_read(Nanos now) const
{
    return up() && !output_full() && m_budget.available(now) >= m_budget.step();
}

void TcpLink::read_some(std::vector<uint8_t> &into, size_t max, Nanos now)
{
    if (max == 0 || !may_read(now))
        return;
    uint8_t buffer[read_chunk];
    max = std::min({max, sizeof buffer, m_budget.available(now)});
    const ssize_t count = posix::retry_on_eintr([&] { return recv(m_fd.get(), buffer, max, 0); });
    if (count > 0) {
        m_budget.spend(static_cast<size_t>(count), now);
        into.insert(into.end(), buffer, buffer + count);
    } else if (count == 0)
        drop(tr("closed by the peer"), now);
    else if (errno != EAGAIN && errno != EWOULDBLOCK)
        drop(errno_text(errno), now);
}

void TcpLink::write(std::span<const uint8_t> bytes, Nanos now)
{
    if (!up())
        return;
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    flush(now);
}

void TcpLink::flush(Nanos now)
{
    size_t sent = 0;
    while (sent < m_pending.size()) {
        const ssize_t count = posix::retry_on_eintr([&] {
            return send(m_fd.get(), m_pending.data() + sent, m_pending.size() - sent, MSG_NOSIGNAL);
        });
        if (count >= 0) {
            sent += static_cast<size_t>(count);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            drop(errno_text(errno), now);
            return;
        }
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(sent));
    if (sent > 0)
        m_socket_sent_all = false;
    // Without a send the socket's counts only fall: none in flight stays none, unasked.
    if (sent > 0 || m_in_flight > 0)
        look_at_unconfirmed();
    const bool stalled = sent == 0 && !m_pending.empty();
    m_next_flush = stalled ? now + stalled_step : now;
}

// Only what the socket has not sent counts: bytes in flight waiting for their ACK are on
// the wire, and counting them would pace a distant server to one byte per round trip.
// A socket found to have sent all it was given has, until the next send.
size_t TcpLink::unsent() const
{
    int in_socket = 0;
    if (!up() || m_socket_sent_all || ioctl(m_fd.get(), SIOCOUTQNSD, &in_socket) != 0 ||
        in_socket < 0)
        in_socket = 0;
    m_socket_sent_all = up() && in_socket == 0;
    return m_pending.size() + static_cast<size_t>(in_socket);
}

WaitHint TcpLink::wait_hint(Nanos now) const
{
    switch (m_state) {
    case State::idle: return {-1, m_event ? now : m_retry_at};
    case State::connecting:
        return {m_fd.get(),
                std::min(now + connect_poll_step, m_attempt_started + m_timing.connect_timeout)};
    case State::up: return up_wait_hint(now);
    }
    return {};
}

// The socket wakes the machine only while something may be read from it; a spent budget is
// waited for by time.
WaitHint TcpLink::up_wait_hint(Nanos now) const
{
    if (m_event)
        return {m_fd.get(), now};
    WaitHint hint{may_read(now) ? m_fd.get() : -1, never};
    if (!m_pending.empty())
        hint.deadline = std::max(now + flush_retry_step, m_next_flush);
    if (!output_full() && hint.fd < 0)
        hint.deadline = std::min(hint.deadline, m_budget.available_at(m_budget.step(), now));
    return hint;
}

void TcpLink::wait(Nanos now, Nanos until, std::span<const int> also) const
{
    WaitHint hint = wait_hint(now);
    std::vector<pollfd> watch{{hint.fd, POLLIN, 0}};
    if (m_state == State::connecting || !m_pending.empty())
        watch[0].events |= POLLOUT;
    for (int fd : also)
        watch.push_back({fd, POLLIN, 0});
    int timeout = poll_timeout_ms(now, std::min(until, hint.deadline));
    // A failed or interrupted poll only ends the wait early; the caller looks and waits again.
    (void)poll(watch.data(), watch.size(), timeout);
}

void TcpLink::finish(Nanos linger) noexcept
{
    if (m_state == State::up) {
        const Nanos deadline = monotonic_now() + linger;
        if (send_queued_until(deadline) && shutdown(m_fd.get(), SHUT_WR) == 0)
            drain_until(deadline);
    }
    close_socket();
    m_state = State::idle;
    m_retry_at = never;
}

bool TcpLink::send_queued_until(Nanos deadline) noexcept
{
    size_t sent = 0;
    while (sent < m_pending.size()) {
        ssize_t count =
            send(m_fd.get(), m_pending.data() + sent, m_pending.size() - sent, MSG_NOSIGNAL);
        if (count >= 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        Nanos now = monotonic_now();
        if (now >= deadline)
            return false;
        pollfd watch{m_fd.get(), POLLOUT, 0};
        (void)poll(&watch, 1, poll_timeout_ms(now, deadline));  // the loop looks again
    }
    return true;
}

void TcpLink::drain_until(Nanos deadline) noexcept
{
    uint8_t buffer[read_chunk];
    for (Nanos now = monotonic_now(); now < deadline; now = monotonic_now()) {
        ssize_t count = recv(m_fd.get(), buffer, sizeof buffer, 0);
        if (count == 0)
            return;  // the server closed its side: a clean end
        if (count < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return;
        if (count < 0) {
            pollfd watch{m_fd.get(), POLLIN, 0};
            (void)poll(&watch, 1, poll_timeout_ms(now, deadline));
        }
    }
}

}  // namespace pc::host
