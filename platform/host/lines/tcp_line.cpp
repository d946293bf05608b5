#include "platform/host/lines/tcp_line.h"

#include <vector>

#include "platform/host/process/break_requests.h"
#include "platform/host/process/translate.h"
#include "platform/line_timing.h"

namespace pc::host {

Result<std::unique_ptr<TcpLine>> TcpLine::open(const std::string &host, uint16_t port,
                                               std::string label, LineReporter reporter,
                                               Clock &clock)
{
    std::unique_ptr<TcpLine> line(new TcpLine(host, port, std::move(label), std::move(reporter)));
    const std::optional<LinkEvent> first = line->wait_for_first_event(clock);
    if (!first && end_requested())
        return line;  // still connecting: the program takes the request and ends the run
    if (!first)
        return Failure{cannot_connect_text("")};
    if (first->kind != LinkEvent::Kind::connected)
        return Failure{cannot_connect_text(first->reason)};
    return line;
}

TcpLine::TcpLine(const std::string &host, uint16_t port, std::string label, LineReporter reporter)
    : m_link(host, std::to_string(port)), m_label(std::move(label)), m_reporter(std::move(reporter))
{
}

std::optional<LinkEvent> TcpLine::wait_for_first_event(Clock &clock)
{
    const Nanos deadline = clock.now() + server_start_timeout;
    const std::vector<int> requests = end_request_fds();
    for (Nanos now = clock.now(); now < deadline; now = clock.now()) {
        if (std::optional<LinkEvent> event = m_link.update(now))
            return event;
        if (end_requested())
            break;
        m_link.wait(now, std::min(deadline, now + end_request_step), requests);
    }
    return std::nullopt;
}

void TcpLine::configure(const LineSettings &settings)
{
    m_link.set_character_time(character_time(settings));
}

ModemInputs TcpLine::modem_inputs(Nanos now)
{
    pump(now);
    if (!m_link.up())
        return ModemInputs{};
    return ModemInputs{.cts = true, .dsr = true, .ri = false, .dcd = true};
}

bool TcpLine::can_transmit(Nanos now)
{
    pump(now);
    // With one byte unsent another is still accepted; with two the port must wait.
    return m_link.up() && m_link.unsent() <= max_host_queue;
}

void TcpLine::transmit(uint8_t byte, Nanos now)
{
    pump(now);
    m_link.write(std::span(&byte, 1), now);  // a byte sent while the line is down goes nowhere
}

std::optional<uint8_t> TcpLine::receive(Nanos now)
{
    pump(now);
    if (m_received.empty() && m_link.up() && now >= m_next_read) {
        m_chunk.clear();
        m_link.read_some(m_chunk, read_chunk, now);
        m_received.append(m_chunk);
        if (m_chunk.empty())
            m_next_read = now + line_recheck_interval;
    }
    if (m_received.empty())
        return std::nullopt;
    return m_received.take_front();
}

WaitHint TcpLine::wait_hint(Nanos now) const
{
    WaitHint hint = m_link.wait_hint(now);
    // Bytes already taken from the socket no longer make it readable, so the wait must end at
    // once.
    if (!m_received.empty())
        hint.deadline = now;
    return hint;
}

void TcpLine::pump(Nanos now)
{
    // update() hands over one event per call, so loop until none is left.
    while (std::optional<LinkEvent> event = m_link.update(now))
        take(*event);
}

void TcpLine::take(const LinkEvent &event)
{
    switch (event.kind) {
    case LinkEvent::Kind::connected:
        if (m_lost)
            report(tr(line_back_news));
        m_lost = false;
        break;
    case LinkEvent::Kind::lost:
        report(line_lost_news(event.reason));
        if (event.unconfirmed > 0)
            report(unconfirmed_news(event.unconfirmed));
        m_lost = true;
        break;
    case LinkEvent::Kind::unreachable: break;  // still lost; said once already
    }
}

void TcpLine::report(const std::string &news) const
{
    if (m_reporter)
        m_reporter(m_label + ": " + news);
}

}  // namespace pc::host
