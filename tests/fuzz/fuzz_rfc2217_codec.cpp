// The remote serial port protocol under any server bytes, split anywhere:
// - data escaped by append_escaped decodes back to itself, IAC bytes included;
// - the decoder and the client find the same things however the stream is split;
// - what the client sends is commands only, and once port control is agreed the server, reading
//   them, always holds the line settings and modem outputs the client was last given.
//
// Input: two bytes seeding the splits and the client's settings, then the server's bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/host/lines/rfc2217_codec.h"
#include "platform/line_timing.h"

namespace {

using namespace pc::host::rfc2217;
using pc::baud_rate;
using pc::LineSettings;
using pc::ModemOutputs;
using pc::Parity;

// Every event, in order, as one comparable record.
struct Recorder : TelnetEvents {
    using Event = std::tuple<int, int, int, std::vector<uint8_t>>;
    // Each tuple holds a kind (0 data, 1 negotiation, 2 subnegotiation), two numbers and a
    // payload. Data is recorded one byte per event, so where a feed ends cannot change the record.
    std::vector<Event> events;
    Bytes data;

    void on_data(uint8_t byte) override
    {
        data.push_back(byte);
        events.emplace_back(0, byte, 0, std::vector<uint8_t>{});
    }
    void on_negotiation(Verb verb, uint8_t option) override
    {
        events.emplace_back(1, static_cast<int>(verb), option, std::vector<uint8_t>{});
    }
    void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload) override
    {
        FUZZ_CHECK(payload.size() <= TelnetDecoder::max_payload);
        events.emplace_back(2, option, 0, std::vector<uint8_t>(payload.begin(), payload.end()));
    }
};

// With a null splitter, std::exchange hands over the whole stream and leaves it empty, so the loop
// runs once. With a splitter, one decoder takes all the pieces and has to carry a half-read
// command from one feed to the next.
Recorder decode(std::span<const uint8_t> stream, fuzz::Splitter *splitter)
{
    TelnetDecoder decoder;
    Recorder recorder;
    while (!stream.empty())
        decoder.feed(splitter ? splitter->take(stream, 12) : std::exchange(stream, {}), recorder);
    return recorder;
}

void check_round_trip(std::span<const uint8_t> data, fuzz::Splitter &splitter)
{
    Bytes encoded;
    append_escaped(encoded, data);
    Recorder decoded = decode(encoded, &splitter);
    FUZZ_CHECK(decoded.data == Bytes(data.begin(), data.end()));
    // An IAC byte (255) is doubled when escaped and must come back as one data event. The count
    // would exceed the input's size if either half were read as a command.
    FUZZ_CHECK(decoded.events.size() == data.size());  // data alone, no command
}

void check_split_decoding(std::span<const uint8_t> stream, fuzz::Splitter &splitter)
{
    FUZZ_CHECK(decode(stream, &splitter).events == decode(stream, nullptr).events);
}

// What the client ends with after reading the stream.
struct ClientOutcome {
    Bytes data;
    Bytes out;
    PortControl control;
    std::optional<pc::ModemInputs> inputs;
    bool suspended;
    ServerAcks acks;
    // The defaulted comparison covers every member, so a field added here joins the split check in
    // the fuzz entry point by itself.
    bool operator==(const ClientOutcome &) const = default;
};

ClientOutcome run_client(std::span<const uint8_t> stream, fuzz::Splitter *splitter)
{
    ComPortClient client;
    // The braces give the enum and the bool a defined value, which a plain declaration would leave
    // indeterminate.
    ClientOutcome outcome{};
    client.begin(outcome.out);
    while (!stream.empty()) {
        auto piece = splitter ? splitter->take(stream, 12) : std::exchange(stream, {});
        client.receive(piece, outcome.data, outcome.out);
    }
    outcome.control = client.port_control();
    outcome.inputs = client.modem_inputs();
    outcome.suspended = client.flow_suspended();
    outcome.acks = client.acks();
    return outcome;
}

// The port as the server holds it, from the commands the client sent.
struct ServerView : TelnetEvents {
    std::optional<uint32_t> baud;
    std::optional<uint8_t> datasize, parity, stopsize;
    std::optional<bool> dtr, rts;
    bool in_break = false;

    void on_data(uint8_t) override { FUZZ_CHECK(!"the client sent data among its commands"); }
    void on_negotiation(Verb, uint8_t) override {}
    void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload) override
    {
        // Checked before payload[0] and subspan(1) below, which need at least one byte.
        FUZZ_CHECK(option == option::com_port && !payload.empty());
        apply(static_cast<ComPortCommand>(payload[0]), payload.subspan(1));
    }
    void apply(ComPortCommand command, std::span<const uint8_t> value);
    void apply_control(ControlValue value);
};

void ServerView::apply(ComPortCommand command, std::span<const uint8_t> value)
{
    // The size must be settled before the switch, since set_baudrate reads value[0] to value[3]
    // and the other cases read value[0].
    FUZZ_CHECK(value.size() == (command == ComPortCommand::set_baudrate ? 4u : 1u));
    switch (command) {
    case ComPortCommand::set_baudrate:
        // The rate comes most significant byte first: 00 00 25 80 gives 0x25 << 8 | 0x80 = 9600.
        // Widening to uint32_t keeps a top byte of 0x80 or more from shifting into the sign of an
        // int.
        baud = uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 |
               value[3];
        break;
    case ComPortCommand::set_datasize: datasize = value[0]; break;
    case ComPortCommand::set_parity: parity = value[0]; break;
    case ComPortCommand::set_stopsize: stopsize = value[0]; break;
    case ComPortCommand::set_control: apply_control(static_cast<ControlValue>(value[0])); break;
    // Accepted without being stored, as check_server_view compares no mask.
    case ComPortCommand::set_modemstate_mask: break;
    default: FUZZ_CHECK(!"a command the client has no business sending");
    }
}

void ServerView::apply_control(ControlValue value)
{
    switch (value) {
    case ControlValue::no_flow_control: break;
    case ControlValue::break_on: in_break = true; break;
    case ControlValue::break_off: in_break = false; break;
    case ControlValue::dtr_on: dtr = true; break;
    case ControlValue::dtr_off: dtr = false; break;
    case ControlValue::rts_on: rts = true; break;
    case ControlValue::rts_off: rts = false; break;
    default: FUZZ_CHECK(!"a control value the client has no business sending");
    }
}

// The draws happen in a fixed order, so one seed gives the same settings on each run; reordering
// them changes what a saved input tests. A break is asked for when a draw from 0 to 7 gives 0.
LineSettings some_settings(fuzz::Splitter &splitter)
{
    LineSettings settings;
    settings.divisor = static_cast<uint16_t>(splitter.next());
    settings.data_bits = static_cast<int>(splitter.between(5, 8));
    settings.parity = static_cast<Parity>(splitter.between(0, 4));
    settings.stop_bits = static_cast<int>(splitter.between(1, 2));
    settings.send_break = splitter.between(0, 7) == 0;
    return settings;
}

void check_server_view(const ServerView &view, const LineSettings &settings, ModemOutputs outputs)
{
    // An empty optional equals no value, so a setting the client has not sent fails here just as a
    // wrong one does. in_break is a plain bool: no break command counts as break off.
    FUZZ_CHECK(view.baud == baud_rate(settings.divisor));
    FUZZ_CHECK(view.datasize == settings.data_bits);
    FUZZ_CHECK(view.parity == parity_code(settings.parity));
    FUZZ_CHECK(view.stopsize == stop_size_code(settings));
    FUZZ_CHECK(view.in_break == settings.send_break);
    FUZZ_CHECK(view.dtr == outputs.dtr && view.rts == outputs.rts);
}

// The server's bytes in pieces, and between them the driver changing the line.
void check_settings_reach_server(std::span<const uint8_t> stream, fuzz::Splitter &splitter)
{
    ComPortClient client;
    Bytes data, out;
    TelnetDecoder reader;
    ServerView view;
    // How much of out the reader has already seen. Client output accumulates in out, and each pass
    // feeds the part from here on, so no command is applied twice.
    size_t read = 0;
    // Until the first configure or set_modem_outputs call, these defaults are what the server is
    // expected to hold. If port control is agreed on a pass that changes the settings alone, the
    // default outputs are still compared.
    LineSettings settings;
    ModemOutputs outputs;
    client.begin(out);
    while (!stream.empty()) {
        client.receive(splitter.take(stream, 12), data, out);
        if (splitter.between(0, 1) == 0) {
            settings = some_settings(splitter);
            client.configure(settings, out);
        } else {
            // Braced initialisers are evaluated left to right, so the two draws keep their order.
            outputs = ModemOutputs{splitter.between(0, 1) == 1, splitter.between(0, 1) == 1};
            client.set_modem_outputs(outputs, out);
        }
        // The view must catch up with this pass's commands before the comparison below. The span
        // is made anew each time because out may have moved as it grew.
        reader.feed(std::span(out).subspan(read), view);
        read = out.size();
        if (client.port_control() == PortControl::agreed)
            check_server_view(view, settings, outputs);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> input(data, size);
    const uint32_t seed = fuzz::take_seed(input, 2);

    fuzz::Splitter splitter(seed);
    check_round_trip(input, splitter);
    check_split_decoding(input, splitter);
    FUZZ_CHECK(run_client(input, &splitter) == run_client(input, nullptr));
    // Starting again from the seed makes the actions independent of how many draws the earlier
    // checks used up.
    fuzz::Splitter actions(seed);
    check_settings_reach_server(input, actions);
    return 0;
}
