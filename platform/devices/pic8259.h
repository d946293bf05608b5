#pragma once
// The master 8259 interrupt controller of a PC at ports 0x20-0x21, in the mode the BIOS leaves
// it: fully nested priorities (line 0 highest), level requests, end of interrupt by command.
//
// Several devices may share a line (COM1 and COM3 on line 4): each is a source, and a line
// requests while any of its sources does. A request is delivered when it is unmasked and no
// line of equal or higher priority is in service; its in-service bit then blocks it until the
// handler's end-of-interrupt command.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/devices/io_device.h"

namespace pc {

class Pic8259 : public IoDevice {
public:
    static constexpr uint16_t first_port = 0x20;
    static constexpr uint16_t port_count = 2;
    static constexpr int line_count = 8;
    static constexpr int first_vector = 8;  // line n raises interrupt 8 + n

    Pic8259() { reset(); }
    void reset();

    // A new source of requests on `line` (0 to 7); returns its handle for set_level().
    int connect(int line);
    void set_level(int source, bool requesting)  // inline: called on every UART access
    {
        Source &entry = m_sources[static_cast<size_t>(source)];
        if (entry.requesting != requesting) {
            entry.requesting = requesting;
            update();
        }
    }

    // The line the processor would be interrupted by now, or no_line. (A plain int kept up
    // to date by update(): this is asked at every service.)
    static constexpr int no_line = -1;
    int pending_line() const { return m_pending_line; }
    // The processor takes the interrupt of `line`, the pending one: it goes in service.
    void acknowledge(int line);

    uint8_t irr() const { return m_irr; }
    uint8_t isr() const { return m_isr; }

    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;

private:
    enum class ReadSelect { irr, isr };
    struct Source {
        int line;
        bool requesting;
    };

    // Recomputes the request register and the pending line: after any change of a source,
    // the mask or the in-service bits.
    void update();
    int first_deliverable() const;
    void check_pending_line() const;
    void write_command(uint8_t value);
    void end_of_interrupt(std::optional<int> specific_line);

    std::vector<Source> m_sources;
    uint8_t m_irr = 0;
    uint8_t m_imr = 0;
    uint8_t m_isr = 0;
    int m_pending_line = no_line;
    ReadSelect m_read_select = ReadSelect::irr;
};

}  // namespace pc
