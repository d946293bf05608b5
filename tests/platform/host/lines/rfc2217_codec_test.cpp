/*
 * Checks the Telnet layer of a network serial line from the bytes up: the functions that append
 * commands, the decoder that turns incoming bytes into events, and the client that negotiates
 * options and keeps the server's port in step with the local settings. Incoming bytes pass through
 * the decoder, and the client's reactions are appended to a buffer the caller supplies, so nothing
 * here needs a socket. Byte strings are mostly compared as hex text, which makes a mismatch
 * readable. A client has to be started with begin, which produces its offers, before it is fed
 * what the server sends.
 */
#include "platform/host/lines/rfc2217_codec.h"
#include "platform/host/lines/rfc2217_test_bytes.h"
#include "platform/line_timing.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pc::host::rfc2217 {
namespace {

using namespace test;

// Writes down everything the decoder reports, one line per event.
class EventLog final : public TelnetEvents {
public:
    // The span covers just the one parameter byte; it is turned into text before the call returns.
    void on_data(uint8_t byte) override { log.push_back("data " + hex(std::span(&byte, 1))); }
    void on_negotiation(Verb verb, uint8_t option) override
    {
        // Must stay in the order of the Telnet codes, which run from WILL, 251, to DONT, 254: DO
        // is 253, and 253 - 251 picks "do".
        static const char *names[] = {"will", "wont", "do", "dont"};
        log.push_back(std::string(names[static_cast<int>(verb) - WILL]) + " " +
                      std::to_string(option));
    }
    void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload) override
    {
        // The payload comes without the option byte and with doubled 0xFF bytes already undone. It
        // is written out at once, so the decoder is free to reuse its buffer.
        log.push_back("sb " + std::to_string(option) + ": " + hex(payload));
    }
    std::vector<std::string> log;
};

// --- Encoder ----------------------------------------------------------------------------------

struct EncodeCase {
    const char *name;
    // Appends to the buffer it is handed; it does not replace what is there.
    std::function<void(Bytes &)> encode;
    Bytes expected;
};

// The stop size command needs the whole format, because two stop bits mean 1.5 when there are 5
// data bits.
LineSettings with_format(int data_bits, int stop_bits)
{
    LineSettings settings;
    settings.data_bits = data_bits;
    settings.stop_bits = stop_bits;
    return settings;
}

TEST(Rfc2217Encoder, WritesEachCommandAsTheRfcGivesIt)
{
    // Rates travel as four bytes, high byte first: 115200 / 24 = 4800 = 0x12C0. Divisions that do
    // not come out even are rounded to the nearest: 115200 / 857 is 134.4 and becomes 134, and
    // 115200 / 65536 is 1.76 and becomes 2. 115200 / 451 gives 255, a 0xFF inside a command, which
    // has to be doubled like one in the data or it would be read as IAC.
    const std::vector<EncodeCase> cases = {
        {"4800 baud is divisor 24",
         [](Bytes &o) { append_set_baudrate(o, baud_rate(24)); },
         {IAC, SB, COM, 1, 0x00, 0x00, 0x12, 0xC0, IAC, SE}},
        {"divisor 1 is 115200",
         [](Bytes &o) { append_set_baudrate(o, baud_rate(1)); },
         {IAC, SB, COM, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE}},
        {"divisor 0 counts as 65536 (1.76 baud, to the nearest)",
         [](Bytes &o) { append_set_baudrate(o, baud_rate(0)); },
         {IAC, SB, COM, 1, 0x00, 0x00, 0x00, 0x02, IAC, SE}},
        {"divisor 857 is 134",
         [](Bytes &o) { append_set_baudrate(o, baud_rate(857)); },
         {IAC, SB, COM, 1, 0x00, 0x00, 0x00, 0x86, IAC, SE}},
        {"a rate byte 0xFF is doubled",
         [](Bytes &o) { append_set_baudrate(o, baud_rate(451)); },
         {IAC, SB, COM, 1, 0x00, 0x00, 0x00, IAC, IAC, IAC, SE}},
        {"5 data bits", [](Bytes &o) { append_set_datasize(o, 5); }, {IAC, SB, COM, 2, 5, IAC, SE}},
        {"8 data bits", [](Bytes &o) { append_set_datasize(o, 8); }, {IAC, SB, COM, 2, 8, IAC, SE}},
        {"no parity",
         [](Bytes &o) { append_set_parity(o, Parity::none); },
         {IAC, SB, COM, 3, 1, IAC, SE}},
        {"odd parity",
         [](Bytes &o) { append_set_parity(o, Parity::odd); },
         {IAC, SB, COM, 3, 2, IAC, SE}},
        {"even parity",
         [](Bytes &o) { append_set_parity(o, Parity::even); },
         {IAC, SB, COM, 3, 3, IAC, SE}},
        {"mark parity",
         [](Bytes &o) { append_set_parity(o, Parity::mark); },
         {IAC, SB, COM, 3, 4, IAC, SE}},
        {"space parity",
         [](Bytes &o) { append_set_parity(o, Parity::space); },
         {IAC, SB, COM, 3, 5, IAC, SE}},
        {"1 stop bit",
         [](Bytes &o) { append_set_stopsize(o, with_format(8, 1)); },
         {IAC, SB, COM, 4, 1, IAC, SE}},
        {"2 stop bits",
         [](Bytes &o) { append_set_stopsize(o, with_format(8, 2)); },
         {IAC, SB, COM, 4, 2, IAC, SE}},
        {"2 stop bits of 5 data bits are 1.5",
         [](Bytes &o) { append_set_stopsize(o, with_format(5, 2)); },
         {IAC, SB, COM, 4, 3, IAC, SE}},
        {"1 stop bit of 5 data bits",
         [](Bytes &o) { append_set_stopsize(o, with_format(5, 1)); },
         {IAC, SB, COM, 4, 1, IAC, SE}},
        {"DTR on",
         [](Bytes &o) { append_set_control(o, ControlValue::dtr_on); },
         {IAC, SB, COM, 5, 8, IAC, SE}},
        {"DTR off",
         [](Bytes &o) { append_set_control(o, ControlValue::dtr_off); },
         {IAC, SB, COM, 5, 9, IAC, SE}},
        {"RTS on",
         [](Bytes &o) { append_set_control(o, ControlValue::rts_on); },
         {IAC, SB, COM, 5, 11, IAC, SE}},
        {"RTS off",
         [](Bytes &o) { append_set_control(o, ControlValue::rts_off); },
         {IAC, SB, COM, 5, 12, IAC, SE}},
        {"modem state mask 0xFF is doubled",
         [](Bytes &o) { append_set_modemstate_mask(o, 0xFF); },
         {IAC, SB, COM, 11, IAC, IAC, IAC, SE}},
        {"data 0xFF is doubled, the rest passes",
         [](Bytes &o) {
             // Six bytes become nine. 0xF0 has the value of SE but passes unchanged, because it is
             // a command only when it follows an IAC.
             append_escaped(o, Bytes{0x00, 0xFF, 0x41, 0xFF, 0xFF, 0xF0});
         },
         {0x00, IAC, IAC, 0x41, IAC, IAC, IAC, IAC, 0xF0}},
        {"negotiation", [](Bytes &o) { append_negotiation(o, Verb::dont, 24); }, {IAC, DONT, 24}},
    };
    for (const auto &c : cases) {
        Bytes out;
        c.encode(out);
        EXPECT_EQ(hex(out), hex(c.expected)) << c.name;
    }
}

// --- Decoder ----------------------------------------------------------------------------------

struct DecodeCase {
    const char *name;
    Bytes input;
    // Exactly these events in this order; a dropped command must leave no trace in the list.
    std::vector<std::string> events;
};

// Used whole, split in two, and byte by byte. In the last case an IAC followed by neither IAC nor
// SE ends the open subnegotiation: its payload 6b 10 is thrown away and the WILL is handled as a
// normal command.
const std::vector<DecodeCase> decode_cases = {
    {"plain data", {0x41, 0x00, 0xF0}, {"data 41", "data 00", "data f0"}},
    {"IAC IAC is one 0xFF", {0x01, IAC, IAC, 0x02}, {"data 01", "data ff", "data 02"}},
    {"two 0xFF in a row", {IAC, IAC, IAC, IAC}, {"data ff", "data ff"}},
    {"negotiations",
     {IAC, WILL, 1, IAC, WONT, 3, IAC, DO, 44, IAC, DONT, 0},
     {"will 1", "wont 3", "do 44", "dont 0"}},
    {"NOP, GA and a stray SE are dropped",
     {0x31, IAC, 241, IAC, 249, IAC, SE, 0x32},
     {"data 31", "data 32"}},
    {"modem state notification",
     {IAC, SB, COM, 107, 0xB0, IAC, SE, 0x55},
     {"sb 44: 6b b0", "data 55"}},
    {"IAC IAC inside a subnegotiation", {IAC, SB, COM, 107, IAC, IAC, IAC, SE}, {"sb 44: 6b ff"}},
    {"empty subnegotiation", {IAC, SB, 24, IAC, SE}, {"sb 24: "}},
    {"an unterminated subnegotiation gives way to the next command",
     {IAC, SB, COM, 107, 0x10, IAC, WILL, 1, 0x41},
     {"will 1", "data 41"}},
};

TEST(TelnetDecoder, FindsDataAndCommandsWhereverTheReadsSplitThem)
{
    for (const auto &c : decode_cases) {
        // Both ends are included, so in the first and last round one of the two reads is empty; an
        // empty read must not disturb the decoder's state.
        for (size_t split = 0; split <= c.input.size(); ++split) {
            TelnetDecoder decoder;
            EventLog log;
            std::span<const uint8_t> all(c.input);
            decoder.feed(all.first(split), log);
            decoder.feed(all.subspan(split), log);
            EXPECT_EQ(log.log, c.events) << c.name << ", split at " << split;
        }
        TelnetDecoder decoder;
        EventLog log;
        // One byte at a time forces the decoder to remember its place after each byte, in the
        // middle of a command as well. The span points at the loop variable and is good for this
        // call only.
        for (uint8_t byte : c.input)
            decoder.feed(std::span(&byte, 1), log);
        EXPECT_EQ(log.log, c.events) << c.name << ", byte by byte";
    }
}

TEST(TelnetDecoder, DropsAnOverlongSubnegotiationAndCarriesOn)
{
    Bytes input{IAC, SB, COM, 107};
    // Ten bytes more than the decoder will hold.
    input.insert(input.end(), TelnetDecoder::max_payload + 10, 0x20);
    // After the overflow the decoder must go on skipping until IAC SE. If it returned to data at
    // the limit, the remaining 0x20 bytes would turn up as received characters. The short command
    // at the end shows that the next subnegotiation starts afresh.
    input.insert(input.end(), {IAC, SE, 0x41, IAC, SB, COM, 107, 0x30, IAC, SE});
    TelnetDecoder decoder;
    EventLog log;
    decoder.feed(input, log);
    EXPECT_EQ(log.log, (std::vector<std::string>{"data 41", "sb 44: 6b 30"}));
}

// --- Negotiation ------------------------------------------------------------------------------

struct Client {
    // Starts the client at once, so a new object stands where a fresh connection does: offers made
    // and waiting in out, no reply received yet.
    Client() { client.begin(out); }
    // What the client sends back for `bytes` from the server; its data bytes go to `data`.
    Bytes answer(const Bytes &bytes)
    {
        // Cleared so that the result holds only the answer to these bytes, not earlier offers or
        // commands.
        out.clear();
        client.receive(bytes, data, out);
        return out;
    }
    ComPortClient client;
    Bytes out;
    // Not cleared between calls; it collects the data of the whole conversation.
    Bytes data;
};

TEST(ComPortClient, OffersPortControlBinaryBothWaysAndSuppressGoAhead)
{
    Client c;
    // Port control is offered in one direction only, as the client is the side that gives the
    // commands. Binary and go-ahead need a WILL and a DO each, since Telnet settles the two
    // directions separately.
    EXPECT_EQ(hex(c.out),
              hex(Bytes{IAC, WILL, COM, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3}));
    EXPECT_EQ(c.client.port_control(), PortControl::pending);
}

struct NegotiationCase {
    const char *name;
    Bytes from_server;
    // Empty where the client has to stay silent.
    Bytes answer;
};

TEST(ComPortClient, AnswersOnlyWhatChangesAnOption)
{
    // The client has already made its offers, so a matching reply settles an option and needs no
    // answer; answering it could start an endless exchange. In the withdrawal case WILL 0 settles
    // the option, the first WONT changes it and is acknowledged, and the second changes nothing.
    const std::vector<NegotiationCase> cases = {
        {"binary and go-ahead agreed as offered: no answer",
         {IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3},
         {}},
        {"echo from the server refused", {IAC, WILL, 1}, {IAC, DONT, 1}},
        {"terminal type refused", {IAC, DO, 24}, {IAC, WONT, 24}},
        {"an unknown option asked twice is refused twice",
         {IAC, WILL, 99, IAC, WILL, 99},
         {IAC, DONT, 99, IAC, DONT, 99}},
        {"binary refused after our offer: accepted silently", {IAC, DONT, 0, IAC, WONT, 0}, {}},
        {"binary withdrawn after agreement is acknowledged once",
         {IAC, WILL, 0, IAC, WONT, 0, IAC, WONT, 0},
         {IAC, DONT, 0}},
        {"a refused option asked off again: no answer", {IAC, WONT, 1, IAC, DONT, 24}, {}},
    };
    for (const auto &c : cases) {
        Client client;
        EXPECT_EQ(hex(client.answer(c.from_server)), hex(c.answer)) << c.name;
    }
}

struct RenegotiationCase {
    const char *name;
    // Each pass must provoke an answer, either by flipping the option or by asking again for one
    // the client refuses.
    Bytes round;  // what the server sends again and again
    // The option the client should name as the one renegotiated.
    uint8_t option;
};

// Each answer costs a write; a server that never reads would have them pile up without end.
TEST(ComPortClient, AServerThatKeepsRenegotiatingIsAnsweredAFewTimesThenIgnored)
{
    const std::vector<RenegotiationCase> cases = {
        {"binary on and off", {IAC, WILL, 0, IAC, WONT, 0}, 0},
        {"go-ahead asked of us on and off", {IAC, DO, 3, IAC, DONT, 3}, 3},
        {"port control agreed and withdrawn", {IAC, DO, COM, IAC, DONT, COM}, COM},
        {"an option we refuse asked for again", {IAC, DO, 24}, 24},
        {"an option we refuse offered again", {IAC, WILL, 99}, 99},
    };
    for (const auto &c : cases) {
        Client client;
        size_t answers = 0;
        for (int round = 0; round < 100; ++round) {
            const Bytes answer = client.answer(c.round);
            // Counts bytes, not answers; a plain negotiation answer is three bytes long, hence the
            // factor 3 in the limits below.
            answers += answer.size();
            if (round == 99) {
                EXPECT_TRUE(answer.empty()) << c.name << ": no more answers";
            }
        }
        // Port control agreed sends the port's whole state besides the answer: a few times.
        EXPECT_LE(answers, c.option == COM ? 1000u : 3u * Negotiator::max_answers_per_option)
            << c.name;
        // A lower limit as well: a client that ignored the server from the start would pass the
        // upper one.
        EXPECT_GE(answers, 3u * (Negotiator::max_answers_per_option / 2)) << c.name;
        EXPECT_EQ(client.client.renegotiated_option(), std::optional<uint8_t>(c.option)) << c.name;
    }
}

TEST(ComPortClient, AnOrdinaryNegotiationIsNeverTakenForRenegotiation)
{
    Client client;
    // Contains the agreements, two refusals and a single withdrawal and renewal of binary, which
    // must stay below the threshold.
    client.answer(concat({{IAC, DO, COM, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3},
                          {IAC, WILL, 1, IAC, DO, 24, IAC, WONT, 0, IAC, WILL, 0}}));
    EXPECT_EQ(client.client.port_control(), PortControl::agreed);
    EXPECT_EQ(client.client.renegotiated_option(), std::nullopt);
    client.client.begin(client.out);  // a new connection starts with a clean slate
    EXPECT_EQ(client.client.renegotiated_option(), std::nullopt);
}

TEST(ComPortClient, TwoClientsFacingEachOtherSettleWithoutLooping)
{
    ComPortClient a, b;
    // Named after the receiver: to_b holds what a has sent.
    Bytes to_b, to_a, data;
    a.begin(to_b);
    b.begin(to_a);
    int rounds = 0;
    // The cap keeps a failure from hanging the test if the two go on answering each other.
    while ((!to_a.empty() || !to_b.empty()) && rounds < 10) {
        // Both queues are taken before either side runs, so what is produced in this round is
        // delivered in the next. A moved-from vector has no promised content, hence the clear
        // calls that follow.
        Bytes for_a = std::move(to_a), for_b = std::move(to_b);
        to_a.clear();
        to_b.clear();
        a.receive(for_a, data, to_b);
        b.receive(for_b, data, to_a);
        ++rounds;
    }
    // At most three rounds, the first of which delivers the opening offers.
    EXPECT_LT(rounds, 4);
    EXPECT_TRUE(data.empty());
    // Neither lets the other be the port's client.
    EXPECT_EQ(a.port_control(), PortControl::refused);
    EXPECT_EQ(b.port_control(), PortControl::refused);
}

// --- Port control -----------------------------------------------------------------------------

LineSettings format_4800_8n1()
{
    // Parity and stop bits stay at their defaults, none and one; the expected commands 3 1 and 4 1
    // in the tests depend on that.
    LineSettings settings;
    settings.divisor = 24;
    settings.data_bits = 8;
    return settings;
}

TEST(ComPortClient, SendsTheWholePortStateWhenTheServerAgrees)
{
    Client c;
    // Drops the opening offers so that the check for silence below sees only what the two setters
    // add.
    c.out.clear();
    c.client.configure(format_4800_8n1(), c.out);
    c.client.set_modem_outputs({.dtr = true, .rts = false}, c.out);
    EXPECT_TRUE(c.out.empty()) << "nothing before the server agrees";

    // In order: the modem state mask, flow control off, rate, data size, parity, stop size, DTR on
    // and RTS off. The mask 0xF0 asks for the four line states without their change bits. RTS is
    // sent although it is off, because the state the server's port was left in is not known.
    Bytes expected = concat({sub({11, 0xF0}), sub({5, 1}), sub({1, 0x00, 0x00, 0x12, 0xC0}),
                             sub({2, 8}), sub({3, 1}), sub({4, 1}), sub({5, 8}), sub({5, 12})});
    EXPECT_EQ(hex(c.answer({IAC, DO, COM})), hex(expected));
    EXPECT_EQ(c.client.port_control(), PortControl::agreed);
    EXPECT_EQ(hex(c.answer({IAC, DO, COM})), "") << "a repeated DO changes nothing";
}

TEST(ComPortClient, SendsBreakWithTheStateWhenItIsOn)
{
    Client c;
    LineSettings settings = format_4800_8n1();
    // Set before the agreement, so it can reach the server only as part of the state sent on DO.
    settings.send_break = true;
    c.client.configure(settings, c.out);
    Bytes answer = c.answer({IAC, DO, COM});
    Bytes break_on = sub({5, 5});
    // Looks for the command at whatever place it has in the answer; the order is fixed by the test
    // above.
    EXPECT_NE(std::search(answer.begin(), answer.end(), break_on.begin(), break_on.end()),
              answer.end());
}

struct ChangeCase {
    const char *name;
    // Alters the settings and outputs that the server already has.
    std::function<void(LineSettings &, ModemOutputs &)> change;
    // The exact bytes expected; a repeated but unchanged setting would make the comparison fail.
    Bytes sent;
};

TEST(ComPortClient, SendsOnlyWhatChangedAfterAgreement)
{
    // 115200 / 96 is 1200, or 0x04B0. Changing to 5 data bits and 2 stop bits gives stop size 3,
    // since that pair means 1.5. DTR and RTS are separate commands, so raising RTS alone must not
    // repeat DTR.
    const std::vector<ChangeCase> cases = {
        {"same settings again", [](LineSettings &, ModemOutputs &) {}, {}},
        {"rate", [](LineSettings &s, ModemOutputs &) { s.divisor = 96; },
         sub({1, 0x00, 0x00, 0x04, 0xB0})},
        {"parity", [](LineSettings &s, ModemOutputs &) { s.parity = Parity::even; }, sub({3, 3})},
        {"5 data bits and 2 stop bits",
         [](LineSettings &s, ModemOutputs &) {
             s.data_bits = 5;
             s.stop_bits = 2;
         },
         concat({sub({2, 5}), sub({4, 3})})},
        {"break on", [](LineSettings &s, ModemOutputs &) { s.send_break = true; }, sub({5, 5})},
        {"DTR and RTS on", [](LineSettings &, ModemOutputs &m) { m = {.dtr = true, .rts = true}; },
         concat({sub({5, 8}), sub({5, 11})})},
        {"RTS on only", [](LineSettings &, ModemOutputs &m) { m.rts = true; }, sub({5, 11})},
    };
    for (const auto &c : cases) {
        Client client;
        LineSettings settings = format_4800_8n1();
        // Both outputs start off, as in the client itself, which is why the first case sends
        // nothing at all.
        ModemOutputs outputs;
        client.client.configure(settings, client.out);
        // The agreement sends the whole state; from then on the client compares new settings with
        // what it has sent.
        client.answer({IAC, DO, COM});
        c.change(settings, outputs);
        Bytes out;
        client.client.configure(settings, out);
        client.client.set_modem_outputs(outputs, out);
        EXPECT_EQ(hex(out), hex(c.sent)) << c.name;
    }
}

TEST(ComPortClient, BreakOffAfterBreakOn)
{
    Client c;
    LineSettings settings = format_4800_8n1();
    c.answer({IAC, DO, COM});
    settings.send_break = true;
    c.client.configure(settings, c.out);
    settings.send_break = false;
    // A fresh buffer, so the command for break on, written to c.out, does not mix with the one
    // under test.
    Bytes out;
    c.client.configure(settings, out);
    EXPECT_EQ(hex(out), hex(sub({5, 6})));
}

// The server's port stays in break until told otherwise, also across a renewed agreement.
TEST(ComPortClient, EndsAnEarlierBreakWhenTheServerAgreesAgain)
{
    Client c;
    LineSettings settings = format_4800_8n1();
    c.answer({IAC, DO, COM});
    settings.send_break = true;
    c.client.configure(settings, c.out);
    // The withdrawal comes while the server's port is in break, so the break off set next cannot
    // be sent. The client has to remember that a break is outstanding, because the state it sends
    // after an agreement does not otherwise mention break when it is off.
    c.answer({IAC, DONT, COM});
    settings.send_break = false;
    c.client.configure(settings, c.out);
    Bytes answer = c.answer({IAC, DO, COM});
    Bytes break_off = sub({5, 6});
    EXPECT_NE(std::search(answer.begin(), answer.end(), break_off.begin(), break_off.end()),
              answer.end());
}

struct RefusalCase {
    const char *name;
    // The negotiation that ends in refusal, including one that had first agreed.
    Bytes from_server;
};

TEST(ComPortClient, ARefusingServerLeavesAnEscapedDataStream)
{
    const std::vector<RefusalCase> cases = {
        {"DONT", {IAC, DONT, COM}},
        {"WONT", {IAC, WONT, COM}},
        {"DONT after agreement", {IAC, DO, COM, IAC, DONT, COM}},
    };
    for (const auto &c : cases) {
        Client client;
        // Refusing port control does not end Telnet itself: a doubled 0xFF in the data still has
        // to become one byte.
        client.answer(concat({c.from_server, {0x41, IAC, IAC}}));
        EXPECT_EQ(client.client.port_control(), PortControl::refused) << c.name;
        EXPECT_EQ(hex(client.data), "41 ff") << c.name;
        Bytes out;
        client.client.configure(format_4800_8n1(), out);
        client.client.set_modem_outputs({.dtr = true, .rts = true}, out);
        // Setters must stay silent in this state, or their commands would go to a server that has
        // refused them.
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

TEST(ComPortClient, ALateAgreementStillSendsTheSettings)
{
    Client c;
    // A refusal is not final. The settings given during it are kept and go out when the server
    // changes its mind.
    c.answer({IAC, WONT, COM});
    ASSERT_EQ(c.client.port_control(), PortControl::refused);
    c.client.configure(format_4800_8n1(), c.out);
    Bytes answer = c.answer({IAC, DO, COM});
    EXPECT_EQ(c.client.port_control(), PortControl::agreed);
    EXPECT_NE(hex(answer).find(hex(sub({1, 0x00, 0x00, 0x12, 0xC0}))), std::string::npos);
}

struct ModemStateCase {
    // A complete command as the server sends it, with 0xFF already doubled in the last case.
    Bytes notification;
    ModemInputs inputs;
};

TEST(ComPortClient, ReadsTheModemLinesFromNotifications)
{
    // The upper four bits carry the lines: 0x10 CTS, 0x20 DSR, 0x40 RI, 0x80 DCD. 0xB1 is 0x80 +
    // 0x20 + 0x10 + 0x01, so three lines are on and the lowest bit, a change mark, has no effect.
    const std::vector<ModemStateCase> cases = {
        {sub({107, 0x00}), {}},
        {sub({107, 0x10}), {.cts = true}},
        {sub({107, 0x20}), {.dsr = true}},
        {sub({107, 0x40}), {.ri = true}},
        {sub({107, 0x80}), {.dcd = true}},
        {sub({107, 0xB1}), {.cts = true, .dsr = true, .dcd = true}},  // delta bits ignored
        {sub({107, IAC, IAC}), {.cts = true, .dsr = true, .ri = true, .dcd = true}},
    };
    for (const auto &c : cases) {
        Client client;
        // No value until the first notification. That differs from a notification of 0x00, which
        // reports four lines that are known to be off.
        EXPECT_FALSE(client.client.modem_inputs().has_value());
        client.answer(c.notification);
        ASSERT_TRUE(client.client.modem_inputs().has_value()) << hex(c.notification);
        EXPECT_EQ(*client.client.modem_inputs(), c.inputs) << hex(c.notification);
    }
}

TEST(ComPortClient, RecordsTheServersAcknowledgements)
{
    Client c;
    // The server's reply codes are the command codes plus 100. 0x12C0 is 4800 again. The reply 111
    // to the mask is taken without a record of it.
    c.answer(concat({sub({101, 0x00, 0x00, 0x12, 0xC0}), sub({102, 8}), sub({103, 1}),
                     sub({104, 1}), sub({105, 12}), sub({111, 0xF0})}));
    ServerAcks expected{
        .baud_rate = 4800, .datasize = 8, .parity = 1, .stopsize = 1, .control = 12};
    EXPECT_EQ(c.client.acks(), expected);
    // Replies must not leak into the characters passed on to the program.
    EXPECT_TRUE(c.data.empty());
}

TEST(ComPortClient, IgnoresMalformedAndUnknownReplies)
{
    Client c;
    // In turn: a rate of two bytes instead of four, a modem state without its byte, an empty
    // command, a line state, a command only a client sends, and a subnegotiation of a different
    // option. None may change what is recorded.
    c.answer(concat({sub({101, 0x00, 0x12}),
                     sub({107}),
                     sub({}),
                     sub({106, 0x60}),
                     sub({1, 0x00, 0x00, 0x12, 0xC0}),
                     {IAC, SB, 24, 0, IAC, SE}}));
    EXPECT_EQ(c.client.acks(), ServerAcks{});
    EXPECT_FALSE(c.client.modem_inputs().has_value());
    EXPECT_TRUE(c.data.empty());
}

TEST(ComPortClient, FollowsTheServersFlowControl)
{
    Client c;
    // 108 asks the client to hold its data and 109 lets it go on; neither carries a payload.
    c.answer(sub({108}));
    EXPECT_TRUE(c.client.flow_suspended());
    c.answer(sub({109}));
    EXPECT_FALSE(c.client.flow_suspended());
}

TEST(ComPortClient, ANewConnectionForgetsTheLastOneButKeepsTheSettings)
{
    Client c;
    c.client.configure(format_4800_8n1(), c.out);
    // Leaves four things behind for begin to deal with: an agreement, a modem state, a suspended
    // flow and a subnegotiation cut off before its end.
    c.answer(concat({{IAC, DO, COM}, sub({107, 0x00}), sub({108}), {IAC, SB, COM, 107}}));
    Bytes offers;
    c.client.begin(offers);
    EXPECT_EQ(c.client.port_control(), PortControl::pending);
    EXPECT_FALSE(c.client.modem_inputs().has_value());
    EXPECT_FALSE(c.client.flow_suspended());
    // Five offers of three bytes, the same number as on a first connection.
    EXPECT_EQ(offers.size(), 15u);
    // If the decoder still stood inside the old command, this byte would be swallowed as payload.
    c.answer({0x41});
    EXPECT_EQ(hex(c.data), "41") << "a command cut off by the old connection is gone";
    // No configure call has been made since begin, so the rate can only come from the kept
    // settings.
    EXPECT_NE(hex(c.answer({IAC, DO, COM})).find(hex(sub({1, 0x00, 0x00, 0x12, 0xC0}))),
              std::string::npos);
}

TEST(ComPortClient, AServerStreamGivesTheSameResultWhereverItIsSplit)
{
    // The pieces are cut without regard to commands: the IAC ending the first belongs to the IAC
    // opening the second, and together they are the data byte 0xFF. The stream also holds an
    // agreement, a refusal, a notification and a reply, so each kind of result has something to
    // compare.
    const Bytes stream = concat({{0x10, IAC},
                                 {IAC, IAC, DO, COM, IAC, WILL, 1},
                                 sub({107, 0x30}),
                                 {0x20, IAC, IAC},
                                 sub({101, 0, 0, 0x12, 0xC0}),
                                 {0x30}});
    Client whole;
    whole.client.configure(format_4800_8n1(), whole.out);
    const Bytes whole_answer = whole.answer(stream);
    ASSERT_EQ(hex(whole.data), "10 ff 20 ff 30");
    for (size_t first = 0; first <= stream.size(); ++first) {
        // Two cut points give three reads. Equal points, and points at either end, make some of
        // them empty.
        for (size_t second = first; second <= stream.size(); ++second) {
            Client split;
            // The same settings as in the uncut run, since they decide the bytes sent on
            // agreement.
            split.client.configure(format_4800_8n1(), split.out);
            std::span<const uint8_t> all(stream);
            Bytes answer = split.answer(Bytes(all.begin(), all.begin() + first));
            for (auto [from, to] : {std::pair{first, second}, std::pair{second, stream.size()}}) {
                Bytes more = split.answer(Bytes(all.begin() + from, all.begin() + to));
                // answer() returns only what one read produced, so the parts are joined before
                // they are compared with the uncut run.
                answer.insert(answer.end(), more.begin(), more.end());
            }
            EXPECT_EQ(hex(split.data), hex(whole.data)) << first << "/" << second;
            EXPECT_EQ(hex(answer), hex(whole_answer)) << first << "/" << second;
            EXPECT_EQ(split.client.modem_inputs(), whole.client.modem_inputs());
            EXPECT_EQ(split.client.acks(), whole.client.acks());
        }
    }
}

}  // namespace
}  // namespace pc::host::rfc2217
