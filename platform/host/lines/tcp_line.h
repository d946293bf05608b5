#pragma once
// A raw TCP serial server behind an emulated 8250: the bytes as they are, both ways. The line
// settings and modem outputs stay the server's; CTS, DSR and DCD are on while connected. A
// connection that ends is a lost line, connected again about every second (TcpLink).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/host/lines/byte_queue.h"
#include "platform/host/lines/stream_line.h"
#include "platform/host/lines/tcp_link.h"
#include "platform/posix/fd.h"
#include "platform/posix/result.h"

namespace pc::host {

class TcpLine final : public SerialLine {
public:
    static constexpr size_t read_chunk = 256;

    // Connects, waiting on `clock` (server_start_timeout at most); fails when the server
    // cannot be reached.
    static Result<std::unique_ptr<TcpLine>> open(const std::string &host, uint16_t port,
                                                 std::string label, LineReporter reporter,
                                                 Clock &clock);

    // The settings stay the server's; the rate sets how much may be read (read_budget.h).
    void configure(const LineSettings &settings) override;
    void set_modem_outputs(ModemOutputs) override {}
    ModemInputs modem_inputs(Nanos now) override;
    bool can_transmit(Nanos now) override;
    void transmit(uint8_t byte, Nanos now) override;
    std::optional<uint8_t> receive(Nanos now) override;
    WaitHint wait_hint(Nanos now) const override;
    bool is_up(Nanos) override { return !m_lost; }

private:
    TcpLine(const std::string &host, uint16_t port, std::string label, LineReporter reporter);

    std::optional<LinkEvent> wait_for_first_event(Clock &clock);
    void pump(Nanos now);
    void take(const LinkEvent &event);
    void report(const std::string &news) const;

    TcpLink m_link;
    std::string m_label;
    LineReporter m_reporter;
    ByteQueue m_received{read_chunk};  // a chunk read when the last one is all taken
    std::vector<uint8_t> m_chunk;      // the read's buffer, kept from one read to the next
    Nanos m_next_read{0};
    bool m_lost = false;  // lost, and not back yet
};

}  // namespace pc::host
