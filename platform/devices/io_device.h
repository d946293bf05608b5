#pragma once
// What a device on the PC's I/O bus offers the bus: byte reads and writes of its ports.

#include <cstdint>

namespace pc {

// A device on the I/O bus; offsets are relative to the first port it claims.
class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual uint8_t io_read(uint16_t offset) = 0;
    virtual void io_write(uint16_t offset, uint8_t value) = 0;
    // True when reading `offset` has no effect and reads the same again until the device is
    // written or brought up to a later time: the bus may answer a repeated read itself.
    virtual bool read_is_repeatable(uint16_t offset) const
    {
        (void)offset;
        return false;
    }
};

}  // namespace pc
