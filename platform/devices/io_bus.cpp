#include "platform/devices/io_bus.h"

namespace pc {

void IoBus::attach(uint16_t first, uint16_t count, IoDevice &device)
{
    // The end is computed in 32 bits: 8 ports from 0xFFF8 end at 0x10000 instead of wrapping to 0.
    m_claims.insert(m_claims.begin(), Claim{first, uint32_t{first} + count, &device});
    // The insertion moves the claims, so m_last_claim may no longer point at the right one;
    // no_port equals no 16-bit port and forces a new search.
    m_last_port = no_port;
}

const IoBus::Claim *IoBus::search(uint16_t port) const
{
    m_last_port = port;
    m_last_claim = lookup(port);
    return m_last_claim;
}

const IoBus::Claim *IoBus::lookup(uint16_t port) const
{
    for (const Claim &claim : m_claims) {
        if (claim.holds(port))
            return &claim;
    }
    return nullptr;
}

void IoBus::check_last_claim(uint16_t port) const
{
    model_check(m_last_claim == lookup(port), "the claim kept for the last port is its claim now");
}

// Out of line, so that a poll of the port last read saves no registers.
[[gnu::hot]] uint8_t IoBus::read_other_port(uint16_t port) const
{
    return read_claimed(search(port), port);
}

[[gnu::hot]] void IoBus::write(uint16_t port, uint8_t value) const
{
    if (const Claim *claim = find(port))
        claim->device->io_write(static_cast<uint16_t>(port - claim->first), value);
}

[[gnu::hot]] bool IoBus::read_is_repeatable(uint16_t port) const
{
    const Claim *claim = find(port);
    return claim && claim->device->read_is_repeatable(static_cast<uint16_t>(port - claim->first));
}

}  // namespace pc
