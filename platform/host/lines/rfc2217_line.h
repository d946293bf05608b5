#pragma once
// A serial port on a remote server that speaks Telnet Com Port Control (RFC 2217): the
// programmed rate, format, break and DTR/RTS go to the server's port, its CTS/DSR/RI/DCD
// come back in its notifications, data bytes pass telnet-escaped. A server that refuses port
// control leaves a raw TCP line (still escaped); a lost connection is a lost device that
// comes back by itself.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/host/lines/byte_queue.h"
#include "platform/host/lines/rfc2217_codec.h"
#include "platform/host/lines/tcp_link.h"
#include "platform/host/process/exit_guard.h"
#include "platform/host/process/report.h"
#include "platform/posix/result.h"
#include "platform/serial_line.h"

namespace pc::host {

struct Rfc2217Options {
    TcpLinkTiming link;
    // After connecting, transmission waits this long for the server to agree to port
    // control, so the first byte goes out with the programmed settings.
    Nanos settle_timeout = std::chrono::milliseconds(1500);
    // At the end, how long the server may take to close its side after ours: several round
    // trips to a distant server, and short enough that a run's end (after the machine's own
    // wait for the lines to drain) stays within a second of the user's Esc or break request.
    Nanos close_linger = std::chrono::milliseconds(250);
    // What the server sends is held back until the program has opened the port and is ready
    // for it: until it first raises DTR or RTS or sends a byte. Bytes that came while the
    // line was being negotiated would otherwise meet the UART at once, before the program's
    // clearing of a stale byte at its open, and the first would be lost.
    bool hold_until_port_opened = false;
    // Receives each report meant for the user (one line, without newline); standard error
    // when empty.
    Reporter report;
};

// On the normal way out the connection is closed cleanly (see TcpLink::finish); a signal that
// ends the program leaves it to the system.
class Rfc2217Line final : public SerialLine, private Restorable {
public:
    // `label` names the line in reports ("COM1=rfc2217:host:port").
    Rfc2217Line(std::string label, std::string host, std::string port, Rfc2217Options options);
    ~Rfc2217Line() override;
    Rfc2217Line(const Rfc2217Line &) = delete;
    Rfc2217Line &operator=(const Rfc2217Line &) = delete;

    // Connects and lets the server answer, waiting at most `timeout` of `clock`'s time.
    void wait_until_ready(Clock &clock, Nanos timeout);
    bool ready(Nanos now);  // connected, and port control agreed, refused or given up on
    bool ever_connected() const { return m_was_up; }
    // Why the last attempt to connect failed, in the system's words; empty when none did.
    const std::string &connect_failure() const { return m_connect_failure; }

    void configure(const LineSettings &settings) override;
    void set_modem_outputs(ModemOutputs outputs) override;
    ModemInputs modem_inputs(Nanos now) override;
    bool can_transmit(Nanos now) override;
    bool is_up(Nanos) override { return !(m_was_up && m_down_reported); }
    void transmit(uint8_t byte, Nanos now) override;
    std::optional<uint8_t> receive(Nanos now) override;
    WaitHint wait_hint(Nanos now) const override;

    void restore() noexcept override;

private:
    void pump(Nanos now);
    void handle(const LinkEvent &event, Nanos now);
    void read_from_server(Nanos now);
    bool window_full() const;
    void report_refusal_once();
    void report_silence_once(Nanos now);
    void report_renegotiation_once();
    void report(const std::string &text) const;
    void send_out(Nanos now);

    std::string m_label;
    TcpLink m_link;
    Rfc2217Options m_options;
    rfc2217::ComPortClient m_client;
    ByteQueue m_received;
    rfc2217::Bytes m_raw;   // a read's bytes as the server sent them, kept from one to the next
    rfc2217::Bytes m_data;  // and their data
    rfc2217::Bytes m_out;
    Nanos m_last_now{};
    Nanos m_settle_deadline{};
    bool m_was_up = false;
    std::string m_connect_failure;
    bool m_down_reported = false;
    bool m_refusal_reported = false;
    bool m_silence_reported = false;
    bool m_settle_cut_short = false;  // a request to end the run ended the wait for it
    bool m_receive_held = false;  // see Rfc2217Options::hold_until_port_opened
    bool m_renegotiation_reported = false;  // once a run, whatever the connection
};

// The line behind a port (`label`: "COM1=rfc2217:host:2217"), once its server has answered;
// a server that cannot be reached within server_start_timeout fails it. What the line would
// have reported while it started is said only when it did.
Result<std::unique_ptr<SerialLine>> open_rfc2217_line(const std::string &host,
                                                      const std::string &port, std::string label);

}  // namespace pc::host
