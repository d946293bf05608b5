#pragma once
// A loop-back plug on the port: TX wired to RX, RTS to CTS, DTR to DSR and DCD. A byte sent
// comes back as received; the UART paces it as any received byte.

#include <cstddef>
#include <deque>

#include "platform/serial_line.h"

namespace pc::host {

class LoopLine final : public SerialLine {
public:
    // Bytes sent and not yet taken back by the UART beyond this are lost, as a full
    // receive buffer loses them.
    static constexpr size_t max_in_flight = 4096;

    void configure(const LineSettings &) override {}
    void set_modem_outputs(ModemOutputs outputs) override { m_outputs = outputs; }
    ModemInputs modem_inputs(Nanos now) override;
    bool can_transmit(Nanos) override { return true; }
    void transmit(uint8_t byte, Nanos now) override;
    std::optional<uint8_t> receive(Nanos now) override;
    WaitHint wait_hint(Nanos now) const override;

private:
    ModemOutputs m_outputs;
    std::deque<uint8_t> m_in_flight;
};

}  // namespace pc::host
