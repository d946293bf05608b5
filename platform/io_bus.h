#pragma once
// The PC's I/O bus: each port access goes to the device that claims the port. An unclaimed
// port reads 0xFF, as a floating ISA bus does, and a write to it goes nowhere.

#include <cstdint>
#include <vector>

#include "platform/machine.h"

namespace pc {

class IoBus {
public:
    static constexpr uint8_t floating_bus = 0xFF;

    // Claims ports [first, first + count) for `device`; a later claim wins where they overlap.
    void attach(uint16_t first, uint16_t count, IoDevice &device);
    uint8_t read(uint16_t port) const;
    void write(uint16_t port, uint8_t value) const;

private:
    struct Claim {
        uint32_t first;
        uint32_t end;  // one past the last port
        IoDevice *device;
    };
    const Claim *find(uint16_t port) const;

    std::vector<Claim> m_claims;  // newest first
};

}  // namespace pc
