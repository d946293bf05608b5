// Reception by interrupt: Async_Isr's accesses, arrival order, bursts at the line rate, and an
// interrupt of higher priority nesting inside the routine.

#include "serial/async_fixture.h"

namespace async_test {
namespace {

class InterruptTest : public AsyncTest {
protected:
    void SetUp() override
    {
        com1_line = &sim.attach_scripted_line(0);
        com2_line = &sim.attach_scripted_line(1);
    }

    static std::vector<uint8_t> take_all() { return take_received(); }

    ScriptedLine *com1_line = nullptr;
    ScriptedLine *com2_line = nullptr;
};

TEST_F(InterruptTest, EachArrivingByteIsReadOnceAndAcknowledgedOnce)
{
    open_quietly(0, 9600);
    const std::vector<uint8_t> bytes = {'H', 'E', 'L', 'L', 'O', ',', ' ', 0x00, 0xFF, 0x0A, 0x1B};
    com1_line->arrive(sim.machine().now() + milliseconds(1), bytes);
    wait_for(milliseconds(20));
    inportb(com1 + 7);  // the program's own next access

    Trace expected;
    for (size_t i = 0; i < bytes.size(); i++) {
        expected.push_back("r 3F8");         // interrupts on again inside the routine
        expected.push_back("w 020=20 off");  // off for the end of interrupt
    }
    expected.push_back("r 3FF");  // the program's flag back as it was
    EXPECT_EQ(trace(), expected);

    clear_trace();
    EXPECT_EQ(take_all(), bytes);
    EXPECT_EQ(trace(), Trace{}) << "taking bytes makes no access and never disables interrupts";
    EXPECT_EQ(Async_Buffer_Char(1), int16_t(bytes.size()));
}

// The terminals' loop: a keyboard poll and a receive per pass, the line at full rate.
TEST_F(InterruptTest, AReceiveBurstAtTheLineRateLosesNothing)
{
    struct Case {
        int32_t rate;
        size_t count;
    };
    for (const Case &c : {Case{1200, 3000}, Case{4800, 6000}}) {
        SCOPED_TRACE(c.rate);
        reset_async_globals();
        Async_Set_Buffer_Size(2048);
        ASSERT_EQ(Async_Open(1, c.rate, 8, 1, 0, 0), 1);
        clear_trace();
        Nanos character = character_time(c.rate);
        std::vector<uint8_t> bytes = numbered_bytes(c.count);
        Nanos begin = sim.machine().now();
        com2_line->arrive(begin, bytes);

        std::vector<uint8_t> got =
            receive_polling(sim, bytes.size(), character * long(c.count) * 2);
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(Async_Buffer_Overflow, 0);
        EXPECT_LE(Async_Buffer_Char(1), 2) << "the program kept up";
        EXPECT_GE(sim.machine().now() - begin, character * long(c.count - 1)) << "at the line rate";
        EXPECT_EQ(count("w 020=20 off"), long(c.count));
        Async_Close();
    }
}

// --- Nesting ----------------------------------------------------------------------------------

std::vector<uint8_t> g_in_service;  // the 8259's in-service bits, as COM2's handler found them

void com2_handler()
{
    outportb(0x20, 0x0B);  // OCW3: the next read of port 0x20 gives the in-service register
    g_in_service.push_back(inportb(0x20));
    inportb(com2 + 2);  // reading IIR clears the THR-empty interrupt
    outportb(0x20, 0x20);
}

// COM2 programmed by hand for a THR-empty interrupt on line 3, which outranks line 4.
void program_com2_transmit_interrupt()
{
    setvect(0x0B, com2_handler);
    outportb(com2 + 3, 0x80);
    outportb(com2, 1);
    outportb(com2 + 1, 0);
    outportb(com2 + 3, 0x03);
    outportb(com2 + 4, 0x08);
    outportb(0x21, inportb(0x21) & ~0x08);
    outportb(com2 + 1, 0x02);
}

struct NestingRun {
    Trace trace;  // from the moment both interrupts are due
    bool nested = false;
    std::vector<uint8_t> received;
    bool flag_after = false;
};

// A byte reaches COM1 `offset` from the moment COM2's second byte leaves THR, which raises
// COM2's interrupt. Just after the COM1 byte, line 3 comes up inside Async_Isr.
NestingRun run_nesting(Nanos offset)
{
    reset_async_globals();
    g_in_service.clear();
    pc::sim::SimMachine sim;
    ScriptedLine &com1_line = sim.attach_scripted_line(0);
    sim.attach_scripted_line(1);
    TraceRecorder recorder(sim);
    sim.machine().set_io_observer(&recorder);
    NestingRun run;
    if (Async_Open(0, 115200, 8, 1, 0, 0) != 1)
        return run;
    program_com2_transmit_interrupt();
    outportb(com2, 'X');  // into the shift register at once
    Nanos x_start = sim.machine().now();
    outportb(com2, 'Y');  // waits in THR until X is out
    Nanos y_leaves_thr = x_start + character_time(115200);
    com1_line.arrive(y_leaves_thr + offset, std::vector<uint8_t>{0x41});
    recorder.clear();

    sim.machine().wait(milliseconds(1));
    run.trace = recorder.trace();
    run.nested = !g_in_service.empty() && g_in_service.back() == 0x18;
    run.received = take_received();
    run.flag_after = sim.machine().interrupt_flag();
    Async_Close();
    return run;
}

TEST(Nesting, AHigherLineInterruptsTheRoutineWhichThenCarriesOnWithInterruptsOn)
{
    const Trace nested_trace = {
        "w 020=0B off", "r 020 off", "r 2FA off", "w 020=20 off",  // COM2's handler, flag off
        "r 3F8",         // back in Async_Isr: the flag it had set is restored
        "w 020=20 off",  // its own end of interrupt
    };
    int nested_runs = 0;
    for (long offset_ns = -10000; offset_ns <= 3000; offset_ns += 125) {
        SCOPED_TRACE(offset_ns);
        NestingRun run = run_nesting(Nanos(offset_ns));
        EXPECT_EQ(run.received, std::vector<uint8_t>{0x41});
        EXPECT_TRUE(run.flag_after);
        EXPECT_EQ(std::count(run.trace.begin(), run.trace.end(), "r 3F8"), 1);
        if (run.nested) {
            nested_runs++;
            EXPECT_EQ(run.trace, nested_trace);
        }
    }
    EXPECT_GT(nested_runs, 0) << "no run took line 3 inside the routine";
}

}  // namespace
}  // namespace async_test
