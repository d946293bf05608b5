/*
 * Runs a serial line over a TCP link to a remote port server, with a telnet client that turns
 * settings and data into bytes and back. Most calls first go through pump(), which takes the
 * link's events, reads from the server and makes reports that are due. Outgoing bytes gather in
 * m_out until send_out() hands them to the link; incoming data waits in m_received until the
 * program takes it. open_rfc2217_line() builds such a line and waits for its server before handing
 * it over.
 */
#include "platform/host/lines/rfc2217_line.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/host/process/break_requests.h"
#include "platform/host/process/host_clock.h"
#include "platform/host/process/report.h"
#include "platform/host/process/translate.h"
#include "platform/line_timing.h"

namespace pc::host {
namespace {

// The programs may run a byte or two ahead of the wire, no more (telnet doubles a 0xFF).
constexpr size_t max_unsent = 2;
// Received data held here before the socket is left to hold the rest (and slow the server).
constexpr size_t receive_window = 4096;
constexpr size_t read_chunk = 512;
constexpr Nanos unsent_poll_step = std::chrono::milliseconds(1);

// Until the server tells otherwise, the port's peer is there and ready.
constexpr ModemInputs assumed_inputs{.cts = true, .dsr = true, .ri = false, .dcd = true};

}  // namespace

// m_link copies its timing from `options` before m_options takes the rest by move, and
// m_receive_held reads m_options, not the emptied parameter. Both rely on the order in which the
// class declares its members.
Rfc2217Line::Rfc2217Line(std::string label, std::string host, std::string port,
                         Rfc2217Options options)
    : m_label(std::move(label)),
      m_link(std::move(host), std::move(port), options.link),
      m_options(std::move(options)),
      m_receive_held(m_options.hold_until_port_opened)
{
    register_restore(*this);
}

Rfc2217Line::~Rfc2217Line() { unregister_restore(*this); }

void Rfc2217Line::restore() noexcept { m_link.finish(m_options.close_linger); }

// Each turn pumps the line through ready() and then waits no longer than end_request_step, the
// deadline or, once connected, the settle deadline, whichever comes first.
void Rfc2217Line::wait_until_ready(Clock &clock, Nanos timeout)
{
    const Nanos deadline = clock.now() + timeout;
    const std::vector<int> requests = end_request_fds();
    for (Nanos now = clock.now(); !ready(now) && now < deadline; now = clock.now()) {
        if (end_requested()) {
            // The program takes the request and ends the run: a negotiation still open waits
            // no longer for the server (and is not reported as unanswered).
            m_settle_cut_short = m_link.up();
            // With the settle deadline pulled back to now, ready() holds from here on for a
            // connected line, even though port control is still pending.
            m_settle_deadline = std::min(m_settle_deadline, now);
            return;
        }
        Nanos until = std::min(deadline, now + end_request_step);
        if (m_link.up())
            until = std::min(until, m_settle_deadline);
        // With the window full, pump() leaves the socket unread, so waiting on it could return at
        // once over and over; a plain sleep avoids the spin.
        if (window_full())
            clock.sleep_until(until);  // what the server sends waits for the program
        else
            m_link.wait(now, until, requests);
    }
}

// Pending port control stops counting at the settle deadline: with the default 1500 ms, a server
// that never answers makes the line ready 1500 ms after connecting.
bool Rfc2217Line::ready(Nanos now)
{
    pump(now);
    return m_link.up() &&
           (m_client.port_control() != rfc2217::PortControl::pending || now >= m_settle_deadline);
}

// The interface passes no time here, so the time of the last pump() stands in for it. The client
// keeps the settings while the link is down and applies them to the next connection.
void Rfc2217Line::configure(const LineSettings &settings)
{
    m_link.set_character_time(character_time(settings));
    m_client.configure(settings, m_out);
    send_out(m_last_now);
}

void Rfc2217Line::set_modem_outputs(ModemOutputs outputs)
{
    // Only raising an output releases held data; a call that lowers both leaves it held.
    if (outputs.dtr || outputs.rts)
        m_receive_held = false;
    m_client.set_modem_outputs(outputs, m_out);
    send_out(m_last_now);
}

// Three cases: default inputs while the link is down, the assumed ones until the server's first
// notification, and after that what the server last told.
ModemInputs Rfc2217Line::modem_inputs(Nanos now)
{
    pump(now);
    if (!m_link.up())
        return {};
    return m_client.modem_inputs().value_or(assumed_inputs);
}

// A 0xFF goes out as two bytes, so with nothing else unsent one more byte is still accepted after
// it; if that is 0xFF too, 4 bytes are unsent and the line waits until at most 2 are left.
bool Rfc2217Line::can_transmit(Nanos now)
{
    return ready(now) && !m_client.flow_suspended() && m_link.unsent() <= max_unsent;
}

void Rfc2217Line::transmit(uint8_t byte, Nanos now)
{
    m_receive_held = false;
    // Must come before the byte is appended: a new connection found by pump() clears m_out, which
    // would drop the byte, and its offers have to go out first.
    pump(now);
    rfc2217::append_escaped(m_out, std::span(&byte, 1));
    send_out(now);  // with the link down the byte is lost, as on a wire with no one there
}

std::optional<uint8_t> Rfc2217Line::receive(Nanos now)
{
    pump(now);
    if (m_received.empty() || m_receive_held)
        return std::nullopt;
    return m_received.take_front();
}

// Does not pump, so it judges by what the last call left behind. Each condition that can change
// without the socket becoming readable needs a deadline here, or the caller could sleep past it.
WaitHint Rfc2217Line::wait_hint(Nanos now) const
{
    WaitHint hint = m_link.wait_hint(now);
    if (window_full())
        hint.fd = -1;  // nothing more is read until the program takes some
    if (!m_received.empty() && !m_receive_held)
        hint.deadline = now;
    if (!m_link.up())
        return hint;
    // Transmission opens at this moment even if the server stays silent, so no socket event would
    // wake the caller for it.
    if (m_client.port_control() == rfc2217::PortControl::pending && now < m_settle_deadline)
        hint.deadline = std::min(hint.deadline, m_settle_deadline);
    if (const size_t unsent = m_link.unsent(); unsent > max_unsent) {
        const Nanos step = unsent > TcpLink::max_queued ? TcpLink::stalled_step : unsent_poll_step;
        hint.deadline = std::min(hint.deadline, now + step);
    }
    return hint;
}

// The order matters: events come first, so that a new connection has reset the client before its
// bytes are decoded, and reports come last, so that an answer read in this very call still
// prevents the report of silence.
void Rfc2217Line::pump(Nanos now)
{
    m_last_now = now;
    while (std::optional<LinkEvent> event = m_link.update(now))
        handle(*event, now);
    read_from_server(now);
    report_refusal_once();
    report_silence_once(now);
    report_renegotiation_once();
}

void Rfc2217Line::handle(const LinkEvent &event, Nanos now)
{
    switch (event.kind) {
    case LinkEvent::Kind::connected:
        // Whatever was left for an earlier connection must not precede the new offers.
        m_out.clear();
        m_client.begin(m_out);
        send_out(now);
        m_settle_deadline = now + m_options.settle_timeout;
        m_settle_cut_short = false;
        // A first connection that succeeds at once is not reported. After a reported failure it is
        // "connected", or "line back" if the line had been up before, so both flags are read
        // before they change.
        if (m_down_reported)
            report(m_was_up ? tr("line back") : tr("connected"));
        m_down_reported = false;
        m_was_up = true;
        break;
    case LinkEvent::Kind::lost:
        report(tr("line lost (%s); retrying", event.reason));
        if (event.unconfirmed > 0)
            report(unconfirmed_news(event.unconfirmed));
        m_down_reported = true;
        break;
    case LinkEvent::Kind::unreachable:
        m_connect_failure = event.reason;
        // Retries may fail many times; only the first failure of an outage is told, and none after
        // a reported loss.
        if (!m_down_reported)
            report(tr("cannot connect (%s); retrying", event.reason));
        m_down_reported = true;
        break;
    }
}

// The window is checked before the read, not after, so the queue can pass its limit: with 4095
// bytes held, a read of 512 may leave 4607.
void Rfc2217Line::read_from_server(Nanos now)
{
    if (!m_link.up() || window_full())
        return;
    m_raw.clear();
    m_link.read_some(m_raw, read_chunk, now);
    if (m_raw.empty())
        return;
    m_data.clear();
    m_client.receive(m_raw, m_data, m_out);
    m_received.append(m_data);
    // Decoding may have produced telnet answers in m_out, and these go out now rather than with
    // the program's next byte.
    send_out(now);
}

bool Rfc2217Line::window_full() const { return m_received.size() >= receive_window; }

void Rfc2217Line::report_refusal_once()
{
    if (m_refusal_reported || m_client.port_control() != rfc2217::PortControl::refused)
        return;
    m_refusal_reported = true;
    report(tr("server refuses port control; line works as raw TCP"));
}

void Rfc2217Line::report_silence_once(Nanos now)
{
    // Silence is reported only for a live connection whose full settle time has passed, and once
    // in the line's life, even over later connections.
    if (m_silence_reported || m_settle_cut_short || !m_link.up() || now < m_settle_deadline ||
        m_client.port_control() != rfc2217::PortControl::pending)
        return;
    m_silence_reported = true;
    report(tr("does not speak RFC 2217; used as a plain TCP line"));
}

void Rfc2217Line::report_renegotiation_once()
{
    const std::optional<uint8_t> option = m_client.renegotiated_option();
    if (m_renegotiation_reported || !option)
        return;
    m_renegotiation_reported = true;
    report(tr("server keeps renegotiating option %s; no longer answered", std::to_string(*option)));
}

void Rfc2217Line::report(const std::string &text) const
{
    const std::string line = m_label + ": " + text;
    if (m_options.report)
        m_options.report(line);
    else
        host::report(line);
}

void Rfc2217Line::send_out(Nanos now)
{
    if (m_out.empty())
        return;
    m_link.write(m_out, now);
    // Cleared whether or not the link is up, so bytes do not pile up for a later connection.
    m_out.clear();
}

Result<std::unique_ptr<SerialLine>> open_rfc2217_line(const std::string &host,
                                                      const std::string &port, std::string label)
{
    // Shared with the reporter, which lives on inside the line after this function returns. While
    // the optional holds a list, reports are collected; once it is reset, they go straight out.
    auto held_back =
        std::make_shared<std::optional<std::vector<std::string>>>(std::vector<std::string>{});
    Rfc2217Options options;
    options.hold_until_port_opened = true;
    options.report = [held_back](const std::string &text) {
        if (*held_back)
            (*held_back)->push_back(text);
        else
            host::report(text);
    };
    auto line = std::make_unique<Rfc2217Line>(std::move(label), host, port, std::move(options));
    HostClock clock;
    line->wait_until_ready(clock, server_start_timeout);
    // A run that is being ended gets its line even if it never connected, so the user's own
    // request is not reported as a connection failure. On a real failure the collected reports are
    // dropped and the reason is returned instead.
    if (!line->ever_connected() && !end_requested())
        return Failure{cannot_connect_text(line->connect_failure())};
    for (const std::string &text : **held_back)
        host::report(text);
    held_back->reset();
    return std::unique_ptr<SerialLine>(std::move(line));
}

}  // namespace pc::host
