// Async_Send: the modem control write, the bounded waits for CTS and THRE, the byte.

#include "serial/async_fixture.h"

namespace async_test {
namespace {

constexpr uint16_t fake_base = 0x2E8;  // COM4: a fake UART whose status bits the case sets
constexpr uint8_t lsr_thre = 0x20;
constexpr uint8_t msr_cts = 0x10;

// COM1 is the simulated UART, whose sent bytes and modem lines can be examined and timed; COM4 is
// a chip with directly set registers, used where the exact number of polls matters.
class SendTest : public AsyncTest {
protected:
    void SetUp() override
    {
        line = &sim.attach_scripted_line(0);
        sim.attach_custom_device(3, fake);
    }

    pc::sim::ScriptedLine *line = nullptr;
    FakeUart fake;
};

TEST_F(SendTest, RaisesTheModemLinesPollsOnceAndWritesTheByte)
{
    open_quietly(0, 4800);
    EXPECT_EQ(Async_Send('A'), 1);
    // 0x0B is DTR, RTS and OUT2; OUT2 has to stay on or received bytes would no longer interrupt.
    // The 5 ms below cover the character, whose 10 bits take about 2.1 ms at 4800 baud.
    EXPECT_EQ(trace(), (Trace{"w 3FC=0B", "r 3FD", "w 3F8=41 off"}));
    EXPECT_TRUE(sim.machine().interrupt_flag());
    wait_for(milliseconds(5));
    ASSERT_EQ(line->sent().size(), 1u);
    EXPECT_EQ(line->sent()[0].byte, 'A');
    ASSERT_FALSE(line->modem_outputs().empty());
    EXPECT_EQ(line->modem_outputs().back().outputs, (pc::ModemOutputs{.dtr = true, .rts = true}));
}

TEST_F(SendTest, WithModemControlReadsClearToSendFirst)
{
    // CTS is on from the start of simulated time, so one MSR read is enough.
    line->set_modem_inputs(Nanos{0}, {.cts = true});
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 1), 1);
    clear_trace();
    EXPECT_EQ(Async_Send('B'), 1);
    EXPECT_EQ(trace(), (Trace{"w 3FC=0B", "r 3FE", "r 3FD", "w 3F8=42 off"}));
}

TEST_F(SendTest, InTestModeTheByteComesBackInsideTheUart)
{
    Async_Test(1);
    open_quietly(0, 4800);
    EXPECT_EQ(Async_Send(0x5A), 1);
    // 0x1B is the usual 0x0B with the loop-back bit 0x10 added.
    EXPECT_EQ(trace(), (Trace{"w 3FC=1B", "r 3FD", "w 3F8=5A off"}));
    wait_for(milliseconds(5));
    EXPECT_TRUE(line->sent().empty()) << "loop-back keeps the byte off the line";
    // Whether the looped byte raises the interrupt is the chip's affair: it is either in the
    // ring buffer or still waiting in RBR.
    uint8_t byte = 0;
    if (!Async_Receive(&byte)) {
        EXPECT_EQ(inportb(com1 + 5) & 0x01, 0x01);
        byte = inportb(com1);
    }
    EXPECT_EQ(byte, 0x5A);

    Async_Test(0);
    clear_trace();
    EXPECT_EQ(Async_Send(0x5B), 1);
    EXPECT_EQ(trace().front(), "w 3FC=0B") << "every send applies the flag afresh";
}

TEST_F(SendTest, WithNoPortOpenNothingIsTouched)
{
    EXPECT_EQ(Async_Send('C'), 0);
    open_quietly(0, 4800);
    Async_Close();
    clear_trace();
    // Async_Base still holds COM1's address after the close, so the refusal has to come from the
    // open flag.
    EXPECT_EQ(Async_Send('C'), 0);
    EXPECT_EQ(trace(), Trace{});
}

// The waits counted read by read on a UART whose status bits come on when the case says.
TEST_F(SendTest, WaitsAtMostMaxIntPollsForEachBit)
{
    enum class Late { none, cts, thre };
    struct Case {
        const char *name;
        int16_t modem_control, test_mode, max_int;
        uint8_t msr, lsr;  // the bits that come on, after `late_reads` reads of `late`
        Late late;
        long late_reads;
        uint8_t result;
        long msr_reads, lsr_reads;
    };
    // A bit held off for n reads is seen on read n + 1: with 32766 the last of the 32767 polls
    // finds it, with 32767 none does. Each wait has its own count, so CTS on read 32767 still
    // leaves 32767 polls for THRE. A CTS wait that runs out ends the send before LSR is read.
    const Case cases[] = {
        {"THRE never", 0, 0, 32767, 0, 0, Late::none, 0, 0, 0, 32767},
        {"THRE on the last poll", 0, 0, 32767, 0, lsr_thre, Late::thre, 32766, 1, 0, 32767},
        {"THRE one poll too late", 0, 0, 32767, 0, lsr_thre, Late::thre, 32767, 0, 0, 32767},
        {"CTS never", 1, 0, 32767, 0, lsr_thre, Late::none, 0, 0, 32767, 0},
        {"CTS never, test mode", 1, 1, 32767, 0, lsr_thre, Late::none, 0, 0, 32767, 0},
        {"CTS late, THRE never", 1, 0, 32767, msr_cts, 0, Late::cts, 1000, 0, 1001, 32767},
        {"CTS on the last read, THRE never", 1, 0, 32767, msr_cts, 0, Late::cts, 32766, 0, 32767,
         32767},
        {"CTS late, THRE at once", 1, 0, 32767, msr_cts, lsr_thre, Late::cts, 1000, 1, 1001, 1},
        {"no modem control: CTS not read", 0, 0, 32767, 0, lsr_thre, Late::none, 0, 1, 0, 1},
        {"MaxInt read afresh", 0, 0, 10, 0, 0, Late::none, 0, 0, 0, 10},
        {"MaxInt read afresh for CTS", 1, 0, 10, 0, lsr_thre, Late::none, 0, 0, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_async_globals();
        ASSERT_EQ(Async_Open(3, 4800, 8, 1, 0, c.modem_control), 1);
        MaxInt = c.max_int;
        Async_Test(c.test_mode);
        fake.regs[6] = c.msr;
        fake.regs[5] = c.lsr;
        // The hold starts after Async_Open, which reads LSR once itself and would use up one of
        // the counted reads.
        if (c.late == Late::cts)
            fake.hold_bit_off(6, msr_cts, c.late_reads);
        if (c.late == Late::thre)
            fake.hold_bit_off(5, lsr_thre, c.late_reads);
        clear_trace();

        EXPECT_EQ(Async_Send(0x7E), c.result);
        Trace got = trace();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), c.test_mode ? "w 2EC=1B" : "w 2EC=0B") << "written even on failure";
        EXPECT_EQ(count("r 2EE"), c.msr_reads);
        EXPECT_EQ(count("r 2ED"), c.lsr_reads);
        EXPECT_EQ(count("w 2E8=7E off"), c.result);
        // One MCR write, the polls, and the byte if it was sent: "CTS late, THRE at once" makes 1
        // + 1001 + 1 + 1 = 1004 accesses.
        EXPECT_EQ(long(got.size()), 1 + c.msr_reads + c.lsr_reads + c.result) << "nothing else";
        EXPECT_TRUE(sim.machine().interrupt_flag());
        // The cases share one fake, so a hold that was not used up must not reach the next one.
        fake.hold_bit_off(0, 0, 0);
        Async_Close();
    }
}

// The same waits on the UART model: its transmitter kept busy, CTS raised by the modem.
TEST_F(SendTest, ASecondByteWaitsWhileTheLineHoldsTheFirst)
{
    open_quietly(0, 4800);
    Nanos now = sim.machine().now();
    // The first byte sits in THR until the hold ends, and each poll takes simulated time. The
    // limits below therefore mean that waiting out the 5 ms takes more than 1000 polls but fewer
    // than MaxInt.
    line->hold_transmitter(now, now + milliseconds(5));
    EXPECT_EQ(Async_Send('1'), 1) << "THR was empty";
    clear_trace();
    EXPECT_EQ(Async_Send('2'), 1);
    long polls = count("r 3FD");
    EXPECT_GT(polls, 1000) << "waited for the line";
    EXPECT_LT(polls, 32767);

    line->hold_transmitter(sim.machine().now(), pc::never);  // '2' now stays in THR
    clear_trace();
    EXPECT_EQ(Async_Send('3'), 0);
    EXPECT_EQ(count("r 3FD"), 32767);
    EXPECT_EQ(count("w 3F8=33 off"), 0);
    EXPECT_EQ(trace().front(), "w 3FC=0B");
}

TEST_F(SendTest, ClearToSendRaisedLateStillLetsTheByteGo)
{
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 1), 1);
    // THR is already empty when CTS rises, so a single LSR read follows the long CTS wait.
    line->set_modem_inputs(sim.machine().now() + milliseconds(5), {.cts = true});
    clear_trace();
    EXPECT_EQ(Async_Send('Q'), 1);
    EXPECT_GT(count("r 3FE"), 1000);
    EXPECT_EQ(count("r 3FD"), 1);
    wait_for(milliseconds(5));
    ASSERT_EQ(line->sent().size(), 1u);
    EXPECT_EQ(line->sent()[0].byte, 'Q');
}

}  // namespace
}  // namespace async_test
