// The 8250 on the simulated machine, through its ports at COM1: registers, loop-back, the
// transmit and receive timing on the virtual clock, and its interrupt request.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim_machine.h"

namespace {

using pc::Nanos;
using pc::Parity;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr uint16_t base = 0x3F8;
// Offsets 0 and 1 have two meanings: RBR/THR and IER normally, the low and high byte of the
// divisor while DLAB is set in LCR.
constexpr uint16_t rbr_thr = 0, ier = 1, iir = 2, lcr = 3, mcr = 4, lsr = 5, msr = 6, scr = 7;
constexpr uint8_t lsr_dr = 0x01, lsr_thre = 0x20, lsr_temt = 0x40;
constexpr uint8_t mcr_dtr = 0x01, mcr_rts = 0x02, mcr_out1 = 0x04, mcr_out2 = 0x08, mcr_loop = 0x10;
constexpr uint8_t dlab = 0x80;
constexpr uint16_t pic_command = 0x20;

// A bit lasts divisor / 115200 s, and whole nanoseconds are kept: 10 * 24 / 115200 s = 2.0833...
// ms gives 2'083'333.
constexpr Nanos char_4800_8n1{2'083'333};  // 10 bits of 24 / 115200 s
constexpr Nanos char_9600_8n1{1'041'666};

// Drives the chip as a program would, by port reads and writes. Each access moves the virtual
// clock on a little, which is what lets the polling loops below end; the transmit test counts on
// one read and one write taking 2 microseconds together.
class UartTest : public ::testing::Test {
protected:
    uint8_t in(uint16_t reg) { return sim.machine().port_read(base + reg); }
    void out(uint16_t reg, uint8_t value) { sim.machine().port_write(base + reg, value); }
    Nanos now() { return sim.clock().now(); }

    // The order matters: DLAB first, so that the next two writes reach the divisor and not THR and
    // IER, then the format, whose clear top bit closes the latch. Divisor 257 goes out as 0x01 and
    // 0x01, divisor 24 as 0x18 and 0x00.
    void program(uint16_t divisor, uint8_t line_control)
    {
        out(lcr, dlab);
        out(rbr_thr, divisor & 0xFF);
        out(ier, divisor >> 8);
        out(lcr, line_control);
    }
    // As the driver sends: poll LSR until THR is empty, then write THR.
    void send_polling(std::string_view bytes)
    {
        // Waits for THRE, not TEMT, so one byte can wait in THR while another shifts and the
        // stream has no gaps. On return the last byte may still be on its way out.
        for (char byte : bytes) {
            while (!(in(lsr)&lsr_thre)) {
            }
            out(rbr_thr, static_cast<uint8_t>(byte));
        }
    }
    // Polls LSR until a byte is there; returns it and the time it was seen.
    std::pair<uint8_t, Nanos> receive_polling()
    {
        // There is no time limit, so a byte has to be scheduled on the line before this is called.
        while (!(in(lsr)&lsr_dr)) {
        }
        // Taken before the RBR read, because that read moves the clock as well.
        const Nanos seen = now();
        return {in(rbr_thr), seen};
    }

    // Must stay declared before `line`, whose initialiser calls into it.
    pc::sim::SimMachine sim;
    pc::sim::ScriptedLine &line = sim.attach_scripted_line(0);
};

// --- Registers --------------------------------------------------------------------------------

TEST_F(UartTest, PowersOnIdle)
{
    EXPECT_EQ(in(iir), 0x01) << "no interrupt pending, no FIFO bits";
    EXPECT_EQ(in(lsr), lsr_thre | lsr_temt);
    EXPECT_EQ(in(ier), 0x00);
    EXPECT_EQ(in(lcr), 0x00);
    EXPECT_EQ(in(mcr), 0x00);
}

TEST_F(UartTest, DivisorLatchTakesTheRateAndConfiguresTheLineOnceItCloses)
{
    // A recognisable IER value: the divisor's high byte is written at the same offset below and
    // must not replace it.
    out(ier, 0x05);
    out(lcr, dlab);
    out(rbr_thr, 0x18);
    out(ier, 0x00);
    EXPECT_EQ(in(rbr_thr), 0x18);
    EXPECT_EQ(in(ier), 0x00);
    EXPECT_TRUE(line.configurations().empty()) << "no call for each divisor byte";
    out(lcr, 0x03);
    EXPECT_EQ(in(ier), 0x05) << "IER is back behind offset 1";
    ASSERT_EQ(line.configurations().size(), 1u);
    EXPECT_EQ(line.configurations()[0].settings, (pc::LineSettings{.divisor = 24,
                                                                   .data_bits = 8,
                                                                   .parity = Parity::none,
                                                                   .stop_bits = 1,
                                                                   .send_break = false}));

    // Opens and closes the latch again with equal values; only a change of settings is passed on
    // to the line.
    program(24, 0x03);
    EXPECT_EQ(line.configurations().size(), 1u) << "the same settings again: no call";
}

TEST_F(UartTest, LineControlValuesGiveTheLineTheirFormat)
{
    struct Case {
        uint8_t line_control;
        pc::LineSettings expected;
    };
    // LCR bits 0-1 are the data bits less 5, bit 2 a longer stop, bits 3-5 the parity, bit 6 the
    // break. So 0x1E (0001 1110) is 7 data bits, 2 stop bits, even parity. With 5 data bits the
    // setting still says 2 stop bits, though they last one and a half.
    const Case cases[] = {
        {0x03, {96, 8, Parity::none, 1, false}},  {0x1E, {96, 7, Parity::even, 2, false}},
        {0x0C, {96, 5, Parity::odd, 2, false}},   {0x2B, {96, 8, Parity::mark, 1, false}},
        {0x3B, {96, 8, Parity::space, 1, false}}, {0x41, {96, 6, Parity::none, 1, true}},
    };
    for (const Case &c : cases) {
        program(96, c.line_control);
        ASSERT_FALSE(line.configurations().empty());
        EXPECT_EQ(line.configurations().back().settings, c.expected)
            << "LCR " << int(c.line_control);
        EXPECT_EQ(in(lcr), c.line_control);
    }
    // Exactly one call per row, which needs each row to differ from the one before it.
    EXPECT_EQ(line.configurations().size(), std::size(cases));
}

TEST_F(UartTest, ScratchRegisterKeepsWhatWasWritten)
{
    // 0xA5 and 0x5A are complements, so each bit is seen both set and clear.
    out(scr, 0xA5);
    EXPECT_EQ(in(scr), 0xA5);
    out(scr, 0x5A);
    EXPECT_EQ(in(scr), 0x5A);
}

TEST_F(UartTest, InterruptIdentificationFollowsPriority)
{
    program(12, 0x03);
    line.arrive(Nanos{0}, "A");
    out(ier, 0x0F);  // enabling the THRE interrupt with THR empty raises it
    // Clears any change bits already in MSR, so the modem interrupt seen later comes from the CTS
    // change scheduled next.
    in(msr);
    line.set_modem_inputs(now() + microseconds(1), {.cts = true});
    // Read for the time it takes: the clock passes the moment of the CTS change, and all three
    // causes are then present at once.
    in(lsr);
    EXPECT_EQ(in(iir), 0x04) << "received data before THRE and modem status";
    in(rbr_thr);
    // Only an IIR read that reports THRE clears it. The read before, which reported received data,
    // left it pending.
    EXPECT_EQ(in(iir), 0x02) << "THRE next; reading it here clears it";
    EXPECT_EQ(in(iir), 0x00) << "modem status last";
    // Modem status stays pending until MSR is read; reading IIR does not clear it.
    in(msr);
    EXPECT_EQ(in(iir), 0x01);
    out(rbr_thr, 'x');
    EXPECT_EQ(in(iir), 0x02) << "the byte moved on to the shift register: THR empty again";
    out(rbr_thr, 'y');
    EXPECT_EQ(in(iir), 0x01) << "a byte waits in THR";
}

TEST_F(UartTest, ModemStatusReportsChangesOnceAndRingOnItsTrailingEdge)
{
    const Nanos t = milliseconds(1);
    // All inputs start inactive, so the changes at t and 2 * t are the only ones to be reported.
    line.set_modem_inputs(Nanos{0}, {});
    line.set_modem_inputs(t, {.cts = true, .dsr = true, .ri = true, .dcd = false});
    line.set_modem_inputs(2 * t, {.cts = true, .dsr = false, .ri = false, .dcd = true});
    EXPECT_EQ(in(msr), 0x00);
    sim.clock().advance(t);
    EXPECT_EQ(in(msr), 0x70 | 0x03) << "CTS, DSR, RI on; delta CTS and DSR; RI rising: no bit";
    EXPECT_EQ(in(msr), 0x70) << "a read clears the deltas";
    sim.clock().advance(t);
    // 0x90 is CTS and DCD on. CTS did not change at 2 * t, so its delta, bit 0, stays clear.
    EXPECT_EQ(in(msr), 0x90 | 0x0E) << "delta DSR, trailing edge of RI, delta DCD";
}

TEST_F(UartTest, LoopBackWiresModemOutputsToInputs)
{
    struct Case {
        uint8_t outputs;
        uint8_t status;  // MSR's upper half
    };
    // The wiring under test: DTR to DSR, RTS to CTS, OUT1 to RI, OUT2 to DCD.
    const Case cases[] = {
        {mcr_dtr, 0x20}, {mcr_rts, 0x10}, {mcr_out1, 0x40}, {mcr_out2, 0x80}, {0x0F, 0xF0},
    };
    for (const Case &c : cases) {
        out(mcr, mcr_loop | c.outputs);
        // The lower half is cut off because it holds change bits, which depend on the row before.
        EXPECT_EQ(in(msr)&0xF0, c.status) << "MCR " << int(c.outputs);
        out(mcr, mcr_loop);
    }
}

TEST_F(UartTest, LoopBackReturnsTheByteAfterOneCharacterAndSendsNothing)
{
    program(24, 0x03);
    // Both outputs are active before loop-back is switched on, so the inactive pair recorded at
    // the end must come from the switch itself.
    out(mcr, mcr_dtr | mcr_rts);
    out(mcr, mcr_loop | mcr_dtr | mcr_rts);
    const Nanos start = now();
    out(rbr_thr, 0x5A);
    const auto [byte, seen] = receive_polling();
    EXPECT_EQ(byte, 0x5A);
    EXPECT_GE(seen, start + char_4800_8n1);
    // The two microseconds allow for the write and the polling step in which the byte is noticed.
    EXPECT_LE(seen, start + char_4800_8n1 + microseconds(2));
    EXPECT_TRUE(line.sent().empty());
    ASSERT_FALSE(line.modem_outputs().empty());
    EXPECT_EQ(line.modem_outputs().back().outputs, (pc::ModemOutputs{false, false}))
        << "the chip holds DTR and RTS inactive in loop-back";
}

TEST_F(UartTest, ModemOutputsReachTheLineWhenTheyChange)
{
    out(mcr, mcr_out2);
    out(mcr, mcr_dtr | mcr_rts | mcr_out2);
    out(mcr, mcr_dtr | mcr_rts | mcr_out2);
    out(mcr, 0);
    std::vector<pc::ModemOutputs> outputs;
    for (const auto &record : line.modem_outputs())
        outputs.push_back(record.outputs);
    // Four writes, three records: the repeated write adds none. OUT2 does not show as an active
    // output; the first record still has DTR and RTS inactive.
    EXPECT_EQ(outputs,
              (std::vector<pc::ModemOutputs>{{false, false}, {true, true}, {false, false}}));
}

// --- Transmit timing --------------------------------------------------------------------------

TEST_F(UartTest, BackToBackBytesFollowEachOtherByExactlyOneCharacterTime)
{
    struct Case {
        uint16_t divisor;
        uint8_t line_control;
        Nanos character;
    };
    // The order of the rows counts, since each starts from the settings of the one before:
    // divisors 1 and 257 share the low byte 0x01, and the last two rows share the divisor. A
    // character time kept from the earlier row would show up here. For example, 7E2 is 1 + 7 + 1 +
    // 2 = 11 bits, and 11 * 24 / 115200 s is 2.291666 ms.
    const Case cases[] = {
        {24, 0x03, char_4800_8n1},    {24, 0x1E, Nanos{2'291'666}},  // 7E2: 11 bits
        {96, 0x04, Nanos{6'250'000}},  // 5 data bits, one and a half stop bits
        {96, 0x0C, Nanos{7'083'333}},  // ... and a parity bit
        {1, 0x03, Nanos{86'805}},
        {257, 0x03, Nanos{22'309'027}},  // only the divisor's high byte changes
        {257, 0x07, Nanos{24'539'930}},  // only LCR changes: two stop bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "divisor " << c.divisor << " LCR " << int(c.line_control));
        program(c.divisor, c.line_control);
        // The line's record grows over all rows, so each row looks only at what was added after
        // this index.
        const size_t first = line.sent().size();
        const Nanos written = now() + microseconds(2);  // after the first LSR poll
        send_polling("HELLO");
        EXPECT_FALSE(in(lsr)&lsr_temt);
        // Waits for the shift register to run empty as well; the next row expects its first byte
        // to start at once.
        while (!(in(lsr)&lsr_temt)) {
        }
        const std::vector<pc::sim::SentByte> sent(line.sent().begin() + first, line.sent().end());
        ASSERT_EQ(sent.size(), 5u);
        EXPECT_EQ(sent[0].at, written) << "an idle shift register takes the byte at once";
        // Exact equality, with no allowance for polling: a waiting byte starts at the moment the
        // previous one ends, not when LSR is next read.
        for (size_t i = 1; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].at - sent[i - 1].at, c.character) << "byte " << i;
        // `at` is when a byte starts to shift, so the line falls idle one character time after the
        // last `at`.
        EXPECT_GE(now(), sent.back().at + c.character);
        EXPECT_LE(now(), sent.back().at + c.character + microseconds(1));
    }
}

TEST_F(UartTest, WaitingByteStartsWhenThePreviousEndsEvenIfNobodyLooks)
{
    program(24, 0x03);
    out(rbr_thr, '1');
    // '1' has already moved to the shift register, so this byte waits in THR without overwriting
    // it.
    out(rbr_thr, '2');
    EXPECT_FALSE(in(lsr)&lsr_thre);
    // Ten character times pass with no port access. The start of '2' must still be recorded one
    // character after '1', while '3' finds the transmitter idle and starts when it is written.
    sim.clock().advance(10 * char_4800_8n1);
    out(rbr_thr, '3');
    ASSERT_EQ(line.sent().size(), 3u);
    EXPECT_EQ(line.sent()[1].at - line.sent()[0].at, char_4800_8n1);
    EXPECT_EQ(line.sent()[2].at, now());
    EXPECT_EQ(line.sent_bytes(), "123");
}

TEST_F(UartTest, HeldLineKeepsTheByteInTransmitHoldingRegister)
{
    program(24, 0x03);
    // The hold covers the write below, as programming the chip takes far less than 5 ms.
    line.hold_transmitter(Nanos{0}, milliseconds(5));
    out(rbr_thr, 'A');
    EXPECT_FALSE(in(lsr)&lsr_thre);
    // A byte counts as sent when it enters the shift register, so while the line holds it back THR
    // stays full and the record stays empty.
    EXPECT_TRUE(line.sent().empty());
    while (!(in(lsr)&lsr_thre)) {
    }
    ASSERT_EQ(line.sent().size(), 1u);
    EXPECT_GE(line.sent()[0].at, milliseconds(5));
    EXPECT_LE(line.sent()[0].at, milliseconds(5) + microseconds(1));
}

// --- Receive pacing ---------------------------------------------------------------------------

TEST_F(UartTest, BurstEntersOneCharacterTimeApartWithNoneLost)
{
    program(12, 0x03);
    const std::string burst = "0123456789";
    // All ten bytes arrive at the same moment; the spacing checked below comes from the programmed
    // rate alone.
    line.arrive(now(), burst);
    std::string got;
    Nanos previous{0};
    for (size_t i = 0; i < burst.size(); ++i) {
        const auto [byte, seen] = receive_polling();
        got += static_cast<char>(byte);
        // The first byte has no predecessor: `previous` is only a placeholder then.
        if (i > 0) {
            EXPECT_GE(seen - previous, char_9600_8n1 - microseconds(2)) << "byte " << i;
            EXPECT_LE(seen - previous, char_9600_8n1 + microseconds(2)) << "byte " << i;
        }
        previous = seen;
    }
    EXPECT_EQ(got, burst);
    EXPECT_EQ(line.bytes_waiting(), 0u);
}

TEST_F(UartTest, SlowReaderLosesNothing)
{
    program(12, 0x03);
    std::string burst;
    // Values 0 to 199, so zero bytes and bytes above 127 are carried too.
    for (int i = 0; i < 200; ++i)
        burst += static_cast<char>(i);
    line.arrive(now(), burst);
    out(ier, 0x0F);  // every source, line status included
    out(mcr, mcr_out2);
    std::string got;
    while (got.size() < burst.size()) {
        // Three character times per read: at full rate two more bytes would reach a full RBR and
        // overrun it. Here they stay with the line until RBR is free.
        sim.clock().advance(3 * char_9600_8n1);
        const uint8_t status = in(lsr);
        ASSERT_TRUE(status & lsr_dr);
        // 0x1E covers bits 1 to 4, the four error conditions.
        ASSERT_EQ(status & 0x1E, 0)
            << "no overrun, parity, framing or break at byte " << got.size();
        // Line status would show as 0x06 and outranks received data, so 0x04 also shows that no
        // error is pending. The THRE interrupt, enabled too, ranks below.
        ASSERT_EQ(in(iir), 0x04) << "received data, never line status";
        got += static_cast<char>(in(rbr_thr));
    }
    EXPECT_EQ(got, burst);
}

// A late look at the clock: the bytes that were due meanwhile are there one after another, as
// fast as RBR is read, and the ones after them enter at their own due times, one character time
// apart from the first, as if the look had not been late. None enters before it is due.
TEST_F(UartTest, LateLookCatchesUpWithTheLineAndLetsNoneInEarly)
{
    program(12, 0x03);
    const Nanos t0 = now();
    const std::string paced = "0123456789";
    // Byte i arrives at t0 + i character times, as from a sender at full rate. The cast keeps the
    // multiplication signed, like the duration's own count.
    for (size_t i = 0; i < paced.size(); ++i)
        line.arrive(t0 + static_cast<Nanos::rep>(i) * char_9600_8n1, paced.substr(i, 1));
    sim.clock().advance(4 * char_9600_8n1 + char_9600_8n1 / 2);  // bytes 0 to 4 are overdue
    const Nanos late = now();
    std::string got;
    for (size_t i = 0; i < 5; ++i)
        got += static_cast<char>(receive_polling().first);
    EXPECT_EQ(got, "01234");
    // Half a character time, about 520 microseconds, is left before byte 5 is due, so the catch-up
    // has to end before that. Spaced a character apart, the five would need over 4 ms.
    EXPECT_LT(now() - late, microseconds(500)) << "the overdue bytes come at once";
    for (size_t i = 5; i < paced.size(); ++i) {
        const auto [byte, seen] = receive_polling();
        got += static_cast<char>(byte);
        const Nanos due = t0 + static_cast<Nanos::rep>(i) * char_9600_8n1;
        EXPECT_GE(seen, due) << "byte " << i << " early";
        EXPECT_LE(seen, due + microseconds(100)) << "byte " << i << " behind the line";
    }
    EXPECT_EQ(got, paced);
}

// A burst that waited in the host queue: each byte is due one character time after the one
// before was due, not after it was read, so a reader that is late once is not late for ever.
TEST_F(UartTest, BurstReadLateIsDueFromThePreviousDueTimeNotFromTheRead)
{
    program(12, 0x03);
    const Nanos t0 = now();
    line.arrive(t0, "ABCDEF");
    // At 2.25 character times A (0), B (1) and C (2) are due, and D follows 0.75 of a character
    // later.
    sim.clock().advance(2 * char_9600_8n1 + char_9600_8n1 / 4);  // A, B and C are due
    std::string got;
    const Nanos late = now();
    for (int i = 0; i < 3; ++i)
        got += static_cast<char>(receive_polling().first);
    EXPECT_LT(now() - late, microseconds(500));
    EXPECT_FALSE(in(lsr)&lsr_dr) << "D is not due before t0 + 3 character times";
    for (int i = 3; i < 6; ++i) {
        const auto [byte, seen] = receive_polling();
        got += static_cast<char>(byte);
        // Counted from t0. Pacing from the late reads would bring D in at about 3.25 character
        // times, some 260 microseconds late and outside the allowance.
        const Nanos due = t0 + i * char_9600_8n1;
        EXPECT_GE(seen, due) << "byte " << i;
        EXPECT_LE(seen, due + microseconds(100)) << "byte " << i;
    }
    EXPECT_EQ(got, "ABCDEF");
}

// A line that can tell when its bytes were on the wire at the latest (a host line that reads
// them as they come): a byte that came late once, and the ones after it that came on time, are
// due when they came, not a character time after each other from the late one. A line that
// cannot tell keeps them to the programmed rate.
class WireLine : public pc::sim::ScriptedLine {
public:
    using ScriptedLine::ScriptedLine;
    // Lets the base class decide whether a byte is there and when, then marks that time as the
    // latest it can have been on the wire. An empty result passes through unchanged.
    std::optional<pc::ReceivedByte> receive_timed(Nanos now, Nanos character_time) override
    {
        std::optional<pc::ReceivedByte> received = ScriptedLine::receive_timed(now, character_time);
        if (received)
            received->not_after = received->at;
        return received;
    }
};

TEST(Uart8250, ALineThatTellsWhenAByteWasOnTheWireLeavesNoLagBehindALateOne)
{
    struct Case {
        bool on_the_wire;
        Nanos lag;  // of the bytes after the late one
    };
    const Nanos late = char_9600_8n1 / 2;
    for (const Case &c : {Case{true, Nanos{0}}, Case{false, late}}) {
        pc::sim::SimMachine sim;
        // The two pointer types differ, and the conditional yields the base pointer that both
        // convert to.
        auto owned = c.on_the_wire ? std::make_unique<WireLine>(sim.clock())
                                   : std::make_unique<pc::sim::ScriptedLine>(sim.clock());
        // Taken before the move below: the machine owns the line from then on, and this reference
        // stays good as long as `sim` lives.
        pc::sim::ScriptedLine &line = *owned;
        sim.machine().attach_com_port(0, std::move(owned));
        pc::Machine &machine = sim.machine();
        machine.port_write(base + lcr, dlab);
        machine.port_write(base + rbr_thr, 12);
        machine.port_write(base + ier, 0);
        machine.port_write(base + lcr, 0x03);
        // One character ahead, so that no byte has arrived before the test starts polling.
        const Nanos t0 = sim.clock().now() + char_9600_8n1;
        line.arrive(t0, "A");
        line.arrive(t0 + char_9600_8n1 + late, "B");
        line.arrive(t0 + 2 * char_9600_8n1, "C");
        line.arrive(t0 + 3 * char_9600_8n1, "D");
        std::vector<Nanos> seen;
        while (seen.size() < 4) {
            // The time is noted before RBR is read, and that read frees RBR for the next byte.
            if (machine.port_read(base + lsr) & lsr_dr) {
                seen.push_back(sim.clock().now());
                machine.port_read(base + rbr_thr);
            }
        }
        EXPECT_LE(seen[1] - t0, char_9600_8n1 + late + microseconds(100));
        // Starts at C: the lag applies only to the bytes after the late one, and B has its own
        // bound above.
        for (size_t i = 2; i < seen.size(); ++i) {
            const Nanos due = t0 + static_cast<Nanos::rep>(i) * char_9600_8n1 + c.lag;
            EXPECT_GE(seen[i], due) << "byte " << i << ", on the wire " << c.on_the_wire;
            EXPECT_LE(seen[i], due + microseconds(100))
                << "byte " << i << ", on the wire " << c.on_the_wire;
        }
    }
}

// --- Interrupt request ------------------------------------------------------------------------

TEST(Uart8250, RequestsItsLineOnlyWithDataReceiveInterruptAndOut2)
{
    struct Case {
        bool data;
        uint8_t enable;
        uint8_t modem_control;
        bool requests;
    };
    // The first row has all three conditions; the next three each take one away. In the last row
    // DTR and RTS do not stand in for OUT2.
    const Case cases[] = {
        {true, 0x01, mcr_out2, true},           {false, 0x01, mcr_out2, false},
        {true, 0x00, mcr_out2, false},          {true, 0x01, 0x00, false},
        {true, 0x01, mcr_dtr | mcr_rts, false},
    };
    for (const Case &c : cases) {
        // A new machine for each row, so no request or waiting byte carries over.
        pc::sim::SimMachine machine;
        auto &scripted = machine.attach_scripted_line(0);
        if (c.data)
            scripted.arrive(Nanos{0}, "A");
        machine.machine().port_write(base + ier, c.enable);
        machine.machine().port_write(base + mcr, c.modem_control);
        // IRR shows a request even on a masked line, so the controller needs no set-up first.
        const bool requests = machine.machine().port_read(pic_command) & 0x10;  // IRR, line 4
        EXPECT_EQ(requests, c.requests)
            << "data " << c.data << " IER " << int(c.enable) << " MCR " << int(c.modem_control);
    }
}

}  // namespace
