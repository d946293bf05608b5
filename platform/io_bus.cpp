/*
 * Finds the claim covering a port and passes its device the offset within that claim.
 */
#include "platform/io_bus.h"

namespace pc {

void IoBus::attach(uint16_t first, uint16_t count, IoDevice &device)
{
    // A 32-bit end lets 0xFFF8 + 8 give 0x10000, where 16 bits would hold 0.
    m_claims.insert(m_claims.begin(), Claim{first, uint32_t{first} + count, &device});
}

const IoBus::Claim *IoBus::find(uint16_t port) const
{
    for (const Claim &claim : m_claims) {
        if (port >= claim.first && port < claim.end)
            return &claim;
    }
    return nullptr;
}

uint8_t IoBus::read(uint16_t port) const
{
    const Claim *claim = find(port);
    if (!claim)
        return floating_bus;
    // If the device attaches a claim during this call, m_claims may reallocate: don't use `claim`
    // afterwards.
    return claim->device->io_read(static_cast<uint16_t>(port - claim->first));
}

void IoBus::write(uint16_t port, uint8_t value) const
{
    if (const Claim *claim = find(port))
        claim->device->io_write(static_cast<uint16_t>(port - claim->first), value);
}

}  // namespace pc
