#pragma once
// The byte-level protocol of a remote serial port: Telnet (RFC 854) with option negotiation
// (RFC 1143's rules, so neither side can loop) and the Com Port Control option (RFC 2217).
// Pure code without descriptors or clocks: bytes in, bytes out, state in between, so every
// sequence can be tested and fuzzed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/serial_line.h"

namespace pc::host::rfc2217 {

using Bytes = std::vector<uint8_t>;

// --- Telnet -----------------------------------------------------------------------------------

inline constexpr uint8_t iac = 255;  // interpret as command
inline constexpr uint8_t subnegotiation_begin = 250;
inline constexpr uint8_t subnegotiation_end = 240;

enum class Verb : uint8_t { will = 251, wont = 252, do_ = 253, dont = 254 };

namespace option {
inline constexpr uint8_t binary = 0;
inline constexpr uint8_t echo = 1;
inline constexpr uint8_t suppress_go_ahead = 3;
inline constexpr uint8_t com_port = 44;
}  // namespace option

// What the decoder finds in the byte stream from the peer.
class TelnetEvents {
public:
    virtual ~TelnetEvents() = default;
    virtual void on_data(uint8_t byte) = 0;
    virtual void on_negotiation(Verb verb, uint8_t option) = 0;
    virtual void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload) = 0;
};

// Splits the stream into data, negotiations and subnegotiations; a command may be split
// across feeds at any byte. IAC IAC is one data byte 0xFF, in data and in subnegotiations.
class TelnetDecoder {
public:
    static constexpr size_t max_payload = 64;  // longer subnegotiations are dropped

    void feed(std::span<const uint8_t> bytes, TelnetEvents &events);
    void reset();

private:
    enum class State { data, command, option, sub_option, sub_payload, sub_command };

    void take(uint8_t byte, TelnetEvents &events);
    void take_command(uint8_t byte, TelnetEvents &events);
    void take_sub_command(uint8_t byte, TelnetEvents &events);

    State m_state = State::data;
    Verb m_verb = Verb::will;
    uint8_t m_sub_option = 0;
    bool m_payload_overflow = false;
    std::vector<uint8_t> m_payload;
};

// One side of an option, as RFC 1143 keeps it (without its queue bits: we never change our
// mind while a request is out).
enum class OptionState { no, yes, want_yes, want_no };

// Telnet option negotiation for a client: which options we do ourselves (local) and which we
// let the peer do (remote). Answers only requests that change a state, so it cannot loop. A
// peer that keeps changing an option (or keeps asking for one we refuse) is answered a few
// times, then no more for that option: each answer costs a write, and a peer that never
// reads would have them pile up.
class Negotiator {
public:
    static constexpr int max_answers_per_option = 8;

    void reset();
    void request_local(uint8_t option, Bytes &out);   // WILL option
    void request_remote(uint8_t option, Bytes &out);  // DO option
    void receive(Verb verb, uint8_t option, Bytes &out);
    OptionState local(uint8_t option) const { return m_local[option]; }
    OptionState remote(uint8_t option) const { return m_remote[option]; }
    bool ignoring(uint8_t option) const { return m_answers[option] >= max_answers_per_option; }
    // The first option given up on since reset(), if any.
    std::optional<uint8_t> given_up() const { return m_given_up; }

private:
    void answer(Verb verb, uint8_t option, Bytes &out);
    void receive_will(uint8_t option, Bytes &out);
    void receive_wont(uint8_t option, Bytes &out);
    void receive_do(uint8_t option, Bytes &out);
    void receive_dont(uint8_t option, Bytes &out);

    std::array<OptionState, 256> m_local{};
    std::array<OptionState, 256> m_remote{};
    std::array<uint8_t, 256> m_answers{};  // answers sent per option, up to the bound
    std::optional<uint8_t> m_given_up;
};

void append_escaped(Bytes &out, std::span<const uint8_t> data);
void append_negotiation(Bytes &out, Verb verb, uint8_t option);

// --- Com Port Control -------------------------------------------------------------------------

enum class ComPortCommand : uint8_t {
    signature = 0,
    set_baudrate = 1,
    set_datasize = 2,
    set_parity = 3,
    set_stopsize = 4,
    set_control = 5,
    notify_linestate = 6,
    notify_modemstate = 7,
    flowcontrol_suspend = 8,
    flowcontrol_resume = 9,
    set_linestate_mask = 10,
    set_modemstate_mask = 11,
    purge_data = 12,
};
inline constexpr uint8_t server_reply_offset = 100;  // the server answers with command + 100

enum class ControlValue : uint8_t {
    no_flow_control = 1,
    break_on = 5,
    break_off = 6,
    dtr_on = 8,
    dtr_off = 9,
    rts_on = 11,
    rts_off = 12,
};

namespace modem_state {
inline constexpr uint8_t cts = 0x10;
inline constexpr uint8_t dsr = 0x20;
inline constexpr uint8_t ri = 0x40;
inline constexpr uint8_t dcd = 0x80;
inline constexpr uint8_t all_lines = cts | dsr | ri | dcd;
}  // namespace modem_state

uint8_t parity_code(Parity parity);
uint8_t stop_size_code(const LineSettings &settings);
ModemInputs modem_inputs_from_state(uint8_t state);

// IAC SB COM-PORT-OPTION command payload IAC SE, the payload escaped.
void append_com_port(Bytes &out, ComPortCommand command, std::span<const uint8_t> payload);
void append_set_baudrate(Bytes &out, uint32_t rate);  // four bytes, most significant first
void append_set_datasize(Bytes &out, int data_bits);
void append_set_parity(Bytes &out, Parity parity);
void append_set_stopsize(Bytes &out, const LineSettings &settings);
void append_set_control(Bytes &out, ControlValue value);
void append_set_modemstate_mask(Bytes &out, uint8_t mask);

// What the server last acknowledged, as it reported it.
struct ServerAcks {
    std::optional<uint32_t> baud_rate;
    std::optional<uint8_t> datasize;
    std::optional<uint8_t> parity;
    std::optional<uint8_t> stopsize;
    std::optional<uint8_t> control;
    bool operator==(const ServerAcks &) const = default;
};

enum class PortControl { pending, agreed, refused };

// The client side of one connection: offers the options, applies the wanted line settings
// and modem outputs once the server agrees to port control (only the changes after that),
// and reads the server's notifications. A server that refuses leaves a telnet data stream.
class ComPortClient : private TelnetEvents {
public:
    // A new connection: everything learnt from the last one is forgotten, the wanted
    // settings are kept; appends the offers.
    void begin(Bytes &out);
    // Bytes from the server: data bytes are appended to `data`, answers to `out`.
    void receive(std::span<const uint8_t> bytes, Bytes &data, Bytes &out);
    void configure(const LineSettings &settings, Bytes &out);
    void set_modem_outputs(ModemOutputs outputs, Bytes &out);

    PortControl port_control() const;
    // An option the server kept renegotiating, no longer answered on this connection.
    std::optional<uint8_t> renegotiated_option() const { return m_negotiator.given_up(); }
    std::optional<ModemInputs> modem_inputs() const { return m_modem_inputs; }
    bool flow_suspended() const { return m_flow_suspended; }
    const ServerAcks &acks() const { return m_acks; }

private:
    void on_data(uint8_t byte) override;
    void on_negotiation(Verb verb, uint8_t option) override;
    void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload) override;
    void on_server_reply(uint8_t command, std::span<const uint8_t> payload);

    void send_all_settings(Bytes &out);
    void send_setting_changes(const LineSettings &settings, Bytes &out);
    void send_output_changes(ModemOutputs outputs, Bytes &out);

    TelnetDecoder m_decoder;
    Negotiator m_negotiator;
    LineSettings m_settings;
    ModemOutputs m_outputs;
    std::optional<LineSettings> m_sent_settings;
    std::optional<ModemOutputs> m_sent_outputs;
    std::optional<ModemInputs> m_modem_inputs;
    bool m_flow_suspended = false;
    bool m_refused = false;
    ServerAcks m_acks;
    Bytes *m_data = nullptr;  // the caller's buffers while receive() runs
    Bytes *m_out = nullptr;
};

}  // namespace pc::host::rfc2217
