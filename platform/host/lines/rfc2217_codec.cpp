/*
 * Speaks the client side of Telnet with the RFC 2217 COM port option, on byte buffers alone:
 * received bytes go in, serial data and bytes to send come out. ComPortClient feeds its input to
 * the decoder, which calls back into it with data, negotiations and subnegotiations, and the
 * Negotiator answers the negotiations. Settings and modem outputs are stored at once but sent only
 * while the server agrees to port control: all of them on agreement, then just the differences.
 * begin has to run before a new connection's bytes are fed in; it clears the connection's state
 * but keeps the wanted settings and outputs.
 */
#include "platform/host/lines/rfc2217_codec.h"

#include "platform/line_timing.h"

namespace pc::host::rfc2217 {
namespace {

// A range test is enough because Telnet numbers the four verbs in a row: WILL 251, WONT 252, DO
// 253, DONT 254.
bool is_verb(uint8_t byte)
{
    return byte >= static_cast<uint8_t>(Verb::will) && byte <= static_cast<uint8_t>(Verb::dont);
}

// What we do ourselves, and what we let the server do.
bool supported_locally(uint8_t option)
{
    return option == option::binary || option == option::suppress_go_ahead ||
           option == option::com_port;
}

// The COM port option is not accepted in this direction, so a server that offers it with WILL gets
// a DONT; port control is agreed by the server's DO.
bool accepted_remotely(uint8_t option)
{
    return option == option::binary || option == option::suppress_go_ahead;
}

// RFC 2217 gives a server's message the client's command code plus an offset: the answer to
// SET-BAUDRATE, 1, arrives as 101.
uint8_t reply_code(ComPortCommand command)
{
    return static_cast<uint8_t>(command) + server_reply_offset;
}

}  // namespace

// --- Telnet decoder ---------------------------------------------------------------------------

void TelnetDecoder::reset()
{
    // A connection can end in the middle of a command, and without this the next one's first bytes
    // would be taken as the rest of it. m_verb and m_sub_option need no reset, as they are written
    // before they are read.
    m_state = State::data;
    m_payload.clear();
    m_payload_overflow = false;
}

// The state lives on between calls, so a sequence may be split anywhere: an IAC that ends one read
// and an IAC that starts the next still give one data byte of 255.
void TelnetDecoder::feed(std::span<const uint8_t> bytes, TelnetEvents &events)
{
    for (uint8_t byte : bytes)
        take(byte, events);
}

void TelnetDecoder::take(uint8_t byte, TelnetEvents &events)
{
    switch (m_state) {
    case State::data:
        if (byte == iac)
            m_state = State::command;
        else
            events.on_data(byte);
        break;
    case State::command: take_command(byte, events); break;
    case State::option:
        m_state = State::data;
        events.on_negotiation(m_verb, byte);
        break;
    case State::sub_option:
        m_sub_option = byte;
        m_payload.clear();
        m_payload_overflow = false;
        m_state = State::sub_payload;
        break;
    case State::sub_payload:
        if (byte == iac) {
            m_state = State::sub_command;
        } else if (m_payload.size() < max_payload) {
            m_payload.push_back(byte);
        } else {
            // Bytes past the limit are dropped, but parsing goes on to the closing SE, so the
            // stream stays in step. The flag then keeps the cut payload from being delivered.
            m_payload_overflow = true;
        }
        break;
    case State::sub_command: take_sub_command(byte, events); break;
    }
}

// The byte after an IAC in the data stream.
void TelnetDecoder::take_command(uint8_t byte, TelnetEvents &events)
{
    // Assumes a command that ends with this byte; a verb or the start of a subnegotiation replaces
    // the state below.
    m_state = State::data;
    if (byte == iac) {
        events.on_data(iac);
    } else if (is_verb(byte)) {
        m_verb = static_cast<Verb>(byte);
        m_state = State::option;
    } else if (byte == subnegotiation_begin) {
        m_state = State::sub_option;
    }
    // Everything else (NOP, GA, a stray SE, ...) carries nothing for a serial line.
}

// The byte after an IAC inside a subnegotiation.
void TelnetDecoder::take_sub_command(uint8_t byte, TelnetEvents &events)
{
    // A doubled IAC stands for one payload byte of 255 and counts once against the limit.
    if (byte == iac) {
        m_state = State::sub_payload;
        if (m_payload.size() < max_payload)
            m_payload.push_back(iac);
        else
            m_payload_overflow = true;
        return;
    }
    if (byte == subnegotiation_end) {
        m_state = State::data;
        if (!m_payload_overflow)
            events.on_subnegotiation(m_sub_option, m_payload);
        return;
    }
    // An unterminated subnegotiation: drop it and read the byte as the command it starts.
    take_command(byte, events);
}

// --- Negotiation ------------------------------------------------------------------------------

void Negotiator::reset()
{
    m_local.fill(OptionState::no);
    m_remote.fill(OptionState::no);
    m_answers.fill(0);
    m_given_up.reset();
}

// Counts only replies to the server, not our own requests, so that a server flipping an option
// between WILL and WONT cannot draw replies without end. The first option to reach the limit is
// the one remembered in m_given_up.
void Negotiator::answer(Verb verb, uint8_t option, Bytes &out)
{
    append_negotiation(out, verb, option);
    if (++m_answers[option] == max_answers_per_option && !m_given_up)
        m_given_up = option;
}

void Negotiator::request_local(uint8_t option, Bytes &out)
{
    // An option already agreed or being asked for sends nothing more. The want_yes state marks the
    // coming DO as the reply to this request, so receive_do does not answer it again.
    if (m_local[option] != OptionState::no)
        return;
    m_local[option] = OptionState::want_yes;
    append_negotiation(out, Verb::will, option);
}

void Negotiator::request_remote(uint8_t option, Bytes &out)
{
    if (m_remote[option] != OptionState::no)
        return;
    m_remote[option] = OptionState::want_yes;
    append_negotiation(out, Verb::do_, option);
}

void Negotiator::receive(Verb verb, uint8_t option, Bytes &out)
{
    if (ignoring(option))
        return;
    switch (verb) {
    case Verb::will: receive_will(option, out); break;
    case Verb::wont: receive_wont(option, out); break;
    case Verb::do_: receive_do(option, out); break;
    case Verb::dont: receive_dont(option, out); break;
    }
}

// Only an unasked WILL is answered. After our DO BINARY the state is want_yes, so the server's
// WILL just turns it to yes; a repeated WILL in yes changes nothing. That silence keeps two ends
// from confirming each other forever. An option we do not accept gets a DONT and stays at no.
void Negotiator::receive_will(uint8_t option, Bytes &out)
{
    OptionState &state = m_remote[option];
    if (state == OptionState::no) {
        bool accept = accepted_remotely(option);
        state = accept ? OptionState::yes : OptionState::no;
        answer(accept ? Verb::do_ : Verb::dont, option, out);
    } else if (state == OptionState::want_yes) {
        state = OptionState::yes;
    } else if (state == OptionState::want_no) {
        state = OptionState::no;
    }
}

void Negotiator::receive_wont(uint8_t option, Bytes &out)
{
    OptionState &state = m_remote[option];
    // Only an option that was on needs its end confirmed. In want_yes the WONT is the refusal of
    // our own request, and a reply would be superfluous.
    if (state == OptionState::yes)
        answer(Verb::dont, option, out);
    state = OptionState::no;
}

// The mirror of receive_will for the options on our side. When it turns the COM port option to
// yes, port_control reads agreed; that can happen even after an earlier refusal, since a DO in
// state no is accepted with a WILL.
void Negotiator::receive_do(uint8_t option, Bytes &out)
{
    OptionState &state = m_local[option];
    if (state == OptionState::no) {
        bool accept = supported_locally(option);
        state = accept ? OptionState::yes : OptionState::no;
        answer(accept ? Verb::will : Verb::wont, option, out);
    } else if (state == OptionState::want_yes) {
        state = OptionState::yes;
    } else if (state == OptionState::want_no) {
        state = OptionState::no;
    }
}

// For the COM port option this also ends an agreement: the state falls to no and port_control
// stops reading agreed.
void Negotiator::receive_dont(uint8_t option, Bytes &out)
{
    OptionState &state = m_local[option];
    if (state == OptionState::yes)
        answer(Verb::wont, option, out);
    state = OptionState::no;
}

// --- Encoder ----------------------------------------------------------------------------------

void append_escaped(Bytes &out, std::span<const uint8_t> data)
{
    // An IAC byte in the data would be read as the start of a command, so 65 255 66 goes out as 65
    // 255 255 66.
    for (uint8_t byte : data) {
        if (byte == iac)
            out.push_back(iac);
        out.push_back(byte);
    }
}

void append_negotiation(Bytes &out, Verb verb, uint8_t option)
{
    out.insert(out.end(), {iac, static_cast<uint8_t>(verb), option});
}

// The codes start at 1 because in RFC 2217 a 0 asks for the current parity instead of setting one.
// The last return serves a value outside the enum, which is sent as no parity.
uint8_t parity_code(Parity parity)
{
    switch (parity) {
    case Parity::none: return 1;
    case Parity::odd: return 2;
    case Parity::even: return 3;
    case Parity::mark: return 4;
    case Parity::space: return 5;
    }
    return 1;
}

uint8_t stop_size_code(const LineSettings &settings)
{
    constexpr uint8_t one = 1, two = 2, one_and_a_half = 3;
    // With 5 data bits a UART's long stop setting means one and a half bits. So stop_bits 2 gives
    // code 3 with 5 data bits and code 2 with 8, and any other stop_bits value gives code 1.
    if (settings.stop_bits != 2)
        return one;
    return settings.data_bits == 5 ? one_and_a_half : two;
}

ModemInputs modem_inputs_from_state(uint8_t state)
{
    return ModemInputs{
        .cts = (state & modem_state::cts) != 0,
        .dsr = (state & modem_state::dsr) != 0,
        .ri = (state & modem_state::ri) != 0,
        .dcd = (state & modem_state::dcd) != 0,
    };
}

// Only the command and payload are escaped; doubling the IACs of the frame itself would turn them
// into data. Setting 8 data bits gives 255 250 44 2 8 255 240.
void append_com_port(Bytes &out, ComPortCommand command, std::span<const uint8_t> payload)
{
    out.insert(out.end(), {iac, subnegotiation_begin, option::com_port});
    uint8_t code = static_cast<uint8_t>(command);
    append_escaped(out, std::span(&code, 1));
    append_escaped(out, payload);
    out.insert(out.end(), {iac, subnegotiation_end});
}

void append_set_baudrate(Bytes &out, uint32_t rate)
{
    // The rate goes out as four bytes, highest first: 9600 is 0 0 37 128. A byte of 255 in it is
    // doubled by append_com_port.
    const uint8_t payload[] = {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                               static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
    append_com_port(out, ComPortCommand::set_baudrate, payload);
}

void append_set_datasize(Bytes &out, int data_bits)
{
    const uint8_t payload[] = {static_cast<uint8_t>(data_bits)};
    append_com_port(out, ComPortCommand::set_datasize, payload);
}

void append_set_parity(Bytes &out, Parity parity)
{
    const uint8_t payload[] = {parity_code(parity)};
    append_com_port(out, ComPortCommand::set_parity, payload);
}

void append_set_stopsize(Bytes &out, const LineSettings &settings)
{
    const uint8_t payload[] = {stop_size_code(settings)};
    append_com_port(out, ComPortCommand::set_stopsize, payload);
}

void append_set_control(Bytes &out, ControlValue value)
{
    const uint8_t payload[] = {static_cast<uint8_t>(value)};
    append_com_port(out, ComPortCommand::set_control, payload);
}

void append_set_modemstate_mask(Bytes &out, uint8_t mask)
{
    const uint8_t payload[] = {mask};
    append_com_port(out, ComPortCommand::set_modemstate_mask, payload);
}

// --- Client -----------------------------------------------------------------------------------

void ComPortClient::begin(Bytes &out)
{
    m_decoder.reset();
    // Has to come before the requests below, which send nothing for an option whose state is not
    // no.
    m_negotiator.reset();
    // What the last connection was sent says nothing about the port behind this one, so nothing
    // may be left out as unchanged.
    m_sent_settings.reset();
    m_sent_outputs.reset();
    m_modem_inputs.reset();
    m_flow_suspended = false;
    m_refused = false;
    m_acks = {};
    m_negotiator.request_local(option::com_port, out);
    m_negotiator.request_local(option::binary, out);
    m_negotiator.request_remote(option::binary, out);
    m_negotiator.request_local(option::suppress_go_ahead, out);
    m_negotiator.request_remote(option::suppress_go_ahead, out);
}

void ComPortClient::receive(std::span<const uint8_t> bytes, Bytes &data, Bytes &out)
{
    // The decoder's callbacks take no buffers, so they reach the caller's through these pointers,
    // which are set only while feed runs. Both buffers are appended to, not cleared.
    m_data = &data;
    m_out = &out;
    m_decoder.feed(bytes, *this);
    m_data = nullptr;
    m_out = nullptr;
}

void ComPortClient::configure(const LineSettings &settings, Bytes &out)
{
    // Stored before the check, so settings given while the option is still pending, or refused,
    // are the ones send_all_settings uses if agreement comes later.
    m_settings = settings;
    if (port_control() == PortControl::agreed)
        send_setting_changes(settings, out);
}

void ComPortClient::set_modem_outputs(ModemOutputs outputs, Bytes &out)
{
    m_outputs = outputs;
    if (port_control() == PortControl::agreed)
        send_output_changes(outputs, out);
}

PortControl ComPortClient::port_control() const
{
    // Agreement is read from the option's state and outranks an earlier refusal; with neither, the
    // server has not decided yet.
    if (m_negotiator.local(option::com_port) == OptionState::yes)
        return PortControl::agreed;
    return m_refused ? PortControl::refused : PortControl::pending;
}

void ComPortClient::on_data(uint8_t byte) { m_data->push_back(byte); }

void ComPortClient::on_negotiation(Verb verb, uint8_t option)
{
    // For an ignored option the Negotiator would change nothing, yet a DONT could still set
    // m_refused below.
    if (m_negotiator.ignoring(option))
        return;
    // Taken before the Negotiator acts, because the checks below need to see the change from one
    // state to the other.
    PortControl before = port_control();
    m_negotiator.receive(verb, option, *m_out);
    if (option != option::com_port)
        return;
    // Port control is ours to do (DO); a DONT, or a WONT before any DO, is the server's no.
    if (verb == Verb::dont || (verb == Verb::wont && before != PortControl::agreed))
        m_refused = port_control() != PortControl::agreed;
    // Runs on the change to agreed, so a repeated DO sends nothing more, while a server that
    // withdraws and agrees again gets everything anew. It also fills m_sent_settings and
    // m_sent_outputs, which the difference senders read.
    if (before != PortControl::agreed && port_control() == PortControl::agreed)
        send_all_settings(*m_out);
}

void ComPortClient::on_subnegotiation(uint8_t option, std::span<const uint8_t> payload)
{
    // An empty payload has no command byte, so payload[0] must not be read.
    if (option != option::com_port || payload.empty())
        return;
    on_server_reply(payload[0], payload.subspan(1));
}

void ComPortClient::on_server_reply(uint8_t command, std::span<const uint8_t> payload)
{
    if (command == reply_code(ComPortCommand::flowcontrol_suspend)) {
        m_flow_suspended = true;
    } else if (command == reply_code(ComPortCommand::flowcontrol_resume)) {
        m_flow_suspended = false;
    } else if (payload.empty()) {
        // Suspend and resume carry no value and are handled above; each branch below reads
        // payload[0].
        return;
    } else if (command == reply_code(ComPortCommand::notify_modemstate)) {
        m_modem_inputs = modem_inputs_from_state(payload[0]);
    } else if (command == reply_code(ComPortCommand::set_baudrate) && payload.size() == 4) {
        // The bytes are widened before shifting, because a uint8_t would be promoted to a signed
        // int. 0 1 194 0 gives 65536 + 49664 = 115200. A rate reply of another length matches no
        // branch and is ignored.
        m_acks.baud_rate = uint32_t{payload[0]} << 24 | uint32_t{payload[1]} << 16 |
                           uint32_t{payload[2]} << 8 | payload[3];
    } else if (command == reply_code(ComPortCommand::set_datasize)) {
        m_acks.datasize = payload[0];
    } else if (command == reply_code(ComPortCommand::set_parity)) {
        m_acks.parity = payload[0];
    } else if (command == reply_code(ComPortCommand::set_stopsize)) {
        m_acks.stopsize = payload[0];
    } else if (command == reply_code(ComPortCommand::set_control)) {
        m_acks.control = payload[0];
    }
}

// Everything the port should be, in the order a serial port takes it: which modem lines to
// report, no flow control of the server's own (our RTS is the driver's), then the format.
void ComPortClient::send_all_settings(Bytes &out)
{
    append_set_modemstate_mask(out, modem_state::all_lines);
    append_set_control(out, ControlValue::no_flow_control);
    append_set_baudrate(out, baud_rate(m_settings.divisor));
    append_set_datasize(out, m_settings.data_bits);
    append_set_parity(out, m_settings.parity);
    append_set_stopsize(out, m_settings);
    if (m_settings.send_break)
        append_set_control(out, ControlValue::break_on);
    else if (m_sent_settings && m_sent_settings->send_break)
        append_set_control(out, ControlValue::break_off);  // a break sent earlier still holds
    // Both lines are sent whatever their value, since the state the server's port had before is
    // not known.
    append_set_control(out, m_outputs.dtr ? ControlValue::dtr_on : ControlValue::dtr_off);
    append_set_control(out, m_outputs.rts ? ControlValue::rts_on : ControlValue::rts_off);
    m_sent_settings = m_settings;
    m_sent_outputs = m_outputs;
}

void ComPortClient::send_setting_changes(const LineSettings &settings, Bytes &out)
{
    // Dereferencing is valid because configure calls this only when port control is agreed, and
    // send_all_settings has run by then.
    const LineSettings &sent = *m_sent_settings;
    // Rates are compared, not divisors, because the rate is what the server is told.
    if (baud_rate(settings.divisor) != baud_rate(sent.divisor))
        append_set_baudrate(out, baud_rate(settings.divisor));
    if (settings.data_bits != sent.data_bits)
        append_set_datasize(out, settings.data_bits);
    if (settings.parity != sent.parity)
        append_set_parity(out, settings.parity);
    // The code depends on the data bits too: with stop_bits 2, going from 8 to 5 data bits changes
    // it from 2 to 3, although stop_bits stays the same.
    if (stop_size_code(settings) != stop_size_code(sent))
        append_set_stopsize(out, settings);
    if (settings.send_break != sent.send_break) {
        append_set_control(out,
                           settings.send_break ? ControlValue::break_on : ControlValue::break_off);
    }
    // Has to stay last: `sent` refers to this very object, so an earlier assignment would make the
    // comparisons find no difference.
    m_sent_settings = settings;
}

void ComPortClient::send_output_changes(ModemOutputs outputs, Bytes &out)
{
    // As with the settings, this holds a value once port control is agreed. DTR and RTS are
    // separate commands, so a change of one does not resend the other.
    const ModemOutputs &sent = *m_sent_outputs;
    if (outputs.dtr != sent.dtr)
        append_set_control(out, outputs.dtr ? ControlValue::dtr_on : ControlValue::dtr_off);
    if (outputs.rts != sent.rts)
        append_set_control(out, outputs.rts ? ControlValue::rts_on : ControlValue::rts_off);
    m_sent_outputs = outputs;
}

}  // namespace pc::host::rfc2217
