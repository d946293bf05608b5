#pragma once
// A TCP connection to a serial server that keeps itself up: resolves the host, connects
// without blocking (each address in turn), sets TCP_NODELAY, and after a failure or a loss
// tries again about every second. Reads and writes never block; what the socket does not
// take yet stays queued here. Shared by the raw TCP and the port-control lines.
//
// A server cannot make it use much memory or processor time: while the output queued here is
// past its bound nothing is read (the server's own sends then stall in TCP), and raw bytes are
// read at a few times the line's rate at most (read_budget.h); while either holds, the idle
// machine is not woken by the socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "platform/clock.h"
#include "platform/host/lines/read_budget.h"
#include "platform/posix/fd.h"
#include "platform/serial_line.h"

namespace pc::host {

// How long a program's first reach for a network line waits for its server: one that cannot be
// reached by then leaves the port absent (a connection lost later is retried).
inline constexpr Nanos server_start_timeout = std::chrono::seconds(2);
// Why such a port is absent: "cannot connect: Connection refused"; "no answer" when no attempt
// ended in that time (`reason` empty).
std::string cannot_connect_text(const std::string &reason);

struct TcpLinkTiming {
    Nanos retry_interval = std::chrono::seconds(1);
    Nanos connect_timeout = std::chrono::seconds(3);  // per address
};

struct LinkEvent {
    enum class Kind {
        connected,
        lost,         // an established connection ended
        unreachable,  // a round over all addresses failed; the next one is a retry interval away
    };
    Kind kind;
    std::string reason;  // the system's words, for lost and unreachable
    // For lost: bytes the link had taken that the peer had not confirmed at the last look
    // (queued here, or in the socket and not acknowledged); 0 when the socket cannot tell.
    size_t unconfirmed = 0;
};

// "12 bytes sent were not confirmed by the peer", after the news of a lost connection.
std::string unconfirmed_news(size_t unconfirmed);

class TcpLink {
public:
    // Output queued here past which nothing more is read from the server.
    static constexpr size_t max_queued = 4096;
    // A server that has stopped reading (a socket that took nothing at all) is looked at this
    // seldom.
    static constexpr Nanos stalled_step = std::chrono::milliseconds(20);

    TcpLink(std::string host, std::string port, TcpLinkTiming timing = {});
    ~TcpLink();
    TcpLink(const TcpLink &) = delete;
    TcpLink &operator=(const TcpLink &) = delete;

    // Moves the connection on (a connect in progress, a retry that is due, queued output)
    // and tells what changed since the last call, one event per call.
    std::optional<LinkEvent> update(Nanos now);
    bool up() const { return m_state == State::up; }

    // Appends what has arrived, at most `max` bytes, when the budget and the output queue
    // allow. End of stream or an error drops the connection (update() reports it).
    void read_some(std::vector<uint8_t> &into, size_t max, Nanos now);
    // The time one character takes on the line, for the read budget.
    void set_character_time(Nanos character_time) { m_budget.set_character_time(character_time); }
    bool output_full() const { return m_pending.size() >= max_queued; }
    void write(std::span<const uint8_t> bytes, Nanos now);
    // Bytes queued here plus those the socket has not sent yet.
    size_t unsent() const;

    WaitHint wait_hint(Nanos now) const;
    // Blocks until the link has something to do, one of `also` is readable, or `until` (for a
    // start-up wait).
    void wait(Nanos now, Nanos until, std::span<const int> also = {}) const;

    // The end of the run: sends what is queued, closes our direction and reads until the
    // server closes its own (at most `linger`), so that nothing unread makes the close a reset
    // that could cost the server the last bytes. The normal way out only; the link stays down.
    void finish(Nanos linger) noexcept;

private:
    enum class State { idle, connecting, up };
    struct Address {
        sockaddr_storage storage;
        socklen_t length;
        int family;
    };

    void start_round(Nanos now);
    void try_next_address(Nanos now);
    void check_connect(Nanos now);
    void become_up();
    void fail_round(const std::string &reason, Nanos now);
    void drop(const std::string &reason, Nanos now);
    void flush(Nanos now);
    void look_at_unconfirmed();
    bool may_read(Nanos now) const;
    WaitHint up_wait_hint(Nanos now) const;
    void close_socket();
    bool send_queued_until(Nanos deadline) noexcept;
    void drain_until(Nanos deadline) noexcept;

    std::string m_host;
    std::string m_port;
    TcpLinkTiming m_timing;
    State m_state = State::idle;
    Fd m_fd;
    std::vector<Address> m_addresses;
    size_t m_next_address = 0;
    std::string m_last_failure;
    Nanos m_retry_at = Nanos::min();
    Nanos m_attempt_started{};
    std::vector<uint8_t> m_pending;
    Nanos m_next_flush{};  // a socket that took nothing is offered more then
    size_t m_in_flight = 0;  // in the socket and not acknowledged, at the last look
    mutable bool m_socket_sent_all = false;  // the socket had nothing unsent at the last look
    ReadBudget m_budget;
    std::optional<LinkEvent> m_event;
};

}  // namespace pc::host
