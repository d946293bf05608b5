#pragma once
// The PC's I/O bus: each port access goes to the device that claims the port. An unclaimed
// port reads 0xFF, as a floating ISA bus does, and a write to it goes nowhere.

#include <cstdint>
#include <vector>

#include "platform/devices/io_device.h"
#include "platform/model_check.h"

namespace pc {

class IoBus {
public:
    static constexpr uint8_t floating_bus = 0xFF;

    // Claims ports [first, first + count) for `device`; a later claim wins where they overlap.
    void attach(uint16_t first, uint16_t count, IoDevice &device);
    uint8_t read(uint16_t port) const  // inline: every port read passes here
    {
        if (port != m_last_port) [[unlikely]]
            return read_other_port(port);
        if constexpr (model_checks)
            check_last_claim(port);
        return read_claimed(m_last_claim, port);
    }
    void write(uint16_t port, uint8_t value) const;
    // What the device that claims `port` says of reading it (IoDevice::read_is_repeatable).
    bool read_is_repeatable(uint16_t port) const;

private:
    struct Claim {
        uint32_t first;
        uint32_t end;  // one past the last port
        IoDevice *device;

        bool holds(uint16_t port) const { return port >= first && port < end; }
    };
    // A program polls one port thousands of times in a row: the claim last found for a port
    // answers it again. (Only for the same port: a newer claim may overlap an older one.)
    // Builds with model checks compare each such answer with a fresh lookup.
    const Claim *find(uint16_t port) const
    {
        if (port == m_last_port) {
            if constexpr (model_checks)
                check_last_claim(port);
            return m_last_claim;
        }
        return search(port);
    }
    const Claim *search(uint16_t port) const;  // lookup(), kept as the last claim
    const Claim *lookup(uint16_t port) const;
    void check_last_claim(uint16_t port) const;
    uint8_t read_other_port(uint16_t port) const;
    static uint8_t read_claimed(const Claim *claim, uint16_t port)
    {
        if (!claim)
            return floating_bus;
        return claim->device->io_read(static_cast<uint16_t>(port - claim->first));
    }

    std::vector<Claim> m_claims;                  // newest first
    mutable uint32_t m_last_port = no_port;       // cleared when the claims change
    mutable const Claim *m_last_claim = nullptr;  // into m_claims, or none
    static constexpr uint32_t no_port = 0x10000;
};

}  // namespace pc
