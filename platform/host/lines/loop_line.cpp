/*
 * Sent bytes pass through one first-in, first-out queue back to the receiver, and the modem inputs
 * are computed from the outputs last set.
 */
#include "platform/host/lines/loop_line.h"

namespace pc::host {

ModemInputs LoopLine::modem_inputs(Nanos)
{
    return ModemInputs{
        .cts = m_outputs.rts, .dsr = m_outputs.dtr, .ri = false, .dcd = m_outputs.dtr};
}

void LoopLine::transmit(uint8_t byte, Nanos)
{
    if (m_in_flight.size() < max_in_flight)
        m_in_flight.push_back(byte);
}

std::optional<uint8_t> LoopLine::receive(Nanos)
{
    if (m_in_flight.empty())
        return std::nullopt;
    const uint8_t byte = m_in_flight.front();
    m_in_flight.pop_front();
    return byte;
}

// There is no descriptor to sleep on (-1); a queued byte is ready at once.
WaitHint LoopLine::wait_hint(Nanos now) const
{
    return WaitHint{-1, m_in_flight.empty() ? never : now};
}

}  // namespace pc::host
