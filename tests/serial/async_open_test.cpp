// Async_Open and Async_Close as register traces on the simulated PC.

#include <climits>

#include "serial/async_fixture.h"

namespace async_test {
namespace {

void handler_0b() {}
void handler_0c() {}
void handler_0f() {}

// The vectors of COM lines 3 and 4 hold handlers of their own, so that what the driver saves
// and puts back can be told from the machine's default.
class OpenTest : public AsyncTest {
protected:
    // COM1 uses vector 0x0C and COM2 vector 0x0B, so both get a known handler before the driver
    // can save them. The trace is cleared last, which leaves each test's expected list starting
    // with the accesses of the test itself.
    void SetUp() override
    {
        sim.attach_scripted_line(0);
        sim.attach_scripted_line(1);
        setvect(0x0B, handler_0b);
        setvect(0x0C, handler_0c);
        clear_trace();
    }

    pc::InterruptHandler vector(int number) { return sim.machine().vector(number); }
};

// Expected trace entry for a register write: write(0x21, 0xA8, false) stands for "w 021=A8 off",
// where "off" means the processor's interrupt flag was clear during the access.
std::string write(uint16_t port, uint8_t value, bool interrupts_on = true)
{
    return access_text(true, port, value, interrupts_on);
}

// The four accesses of a close, all with interrupts off: the mask register is read and written
// back with the line's bit set, then IER and MCR of the UART at base are zeroed. imr_after is the
// whole mask byte, not just the line's bit.
Trace close_trace(uint16_t base, uint8_t imr_after)
{
    return {"r 021 off", write(0x21, imr_after, false), write(base + 1, 0, false),
            write(base + 4, 0, false)};
}

TEST_F(OpenTest, ProgramsLineVectorAndInterruptsInTheirOrder)
{
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    const Trace expected = {
        "r 3FA",                                                 // is a UART there?
        "w 3FB=80",     "w 3F8=18",     "w 3F9=00", "w 3FB=03",  // divisor 24, then 8N1
        "r 3FD off",    "r 3F8 off",                             // stale status and byte dropped
        "r 021 off",    "w 021=A8 off",  // line 4 unmasked, the others as they were
        "w 3F9=01 off",                  // received-data interrupt only
        "r 3FC off",    "w 3FC=08 off",  // OUT2 on
    };
    EXPECT_EQ(trace(), expected);
    EXPECT_TRUE(sim.machine().interrupt_flag());
    EXPECT_EQ(Async_Open_Flag, 1);
    EXPECT_EQ(Modem_Control_Flag, 0);
    EXPECT_EQ(Async_Base, com1);
    EXPECT_EQ(Async_Irq, 4);
    EXPECT_EQ(vector(0x0C), &Async_Isr);
    EXPECT_EQ(Async_OriginalVector, &handler_0c);
}

TEST_F(OpenTest, ProgramsTheTableDivisorForEachRate)
{
    struct Case {
        int32_t rate;
        uint8_t low, high;
    };
    // The divisor is 115200 / rate rounded to the nearest whole number: 50 gives 2304 = 0x0900,
    // and 2000 gives 57.6, so 58 = 0x3A. The rate 134 differs: 0x0359 = 857 is the divisor for
    // 134.5 baud, where 134 would give 860.
    const Case cases[] = {
        {4800, 0x18, 0x00}, {1200, 0x60, 0x00}, {50, 0x00, 0x09},   {110, 0x17, 0x04},
        {134, 0x59, 0x03},  {2000, 0x3A, 0x00}, {9600, 0x0C, 0x00}, {115200, 0x01, 0x00},
    };
    for (const Case &c : cases) {
        clear_trace();
        ASSERT_EQ(Async_Open(0, c.rate, 8, 1, 0, 0), 1) << c.rate;
        Trace got = trace();
        ASSERT_GE(got.size(), 5u);
        // Entry 0 is the IIR read, so entries 1 to 4 are the divisor and format writes. Ports base
        // and base + 1 take the divisor only while bit 7 of LCR is set, hence 0x80 before them and
        // the format after.
        EXPECT_EQ(Trace(got.begin() + 1, got.begin() + 5),
                  (Trace{"w 3FB=80", write(com1, c.low), write(com1 + 1, c.high), "w 3FB=03"}))
            << c.rate << " baud";
        Async_Close();
    }
}

TEST_F(OpenTest, BuildsTheLineControlValueFromTheFormat)
{
    struct Case {
        int16_t word_size, stop_bits, parity;
        uint8_t lcr;
    };
    // Bits 0 and 1 hold the word size less 5, bit 2 two stop bits, bit 3 parity on, bit 4 even
    // parity. So {7, 2, 1} gives 2 + 4 + 0x18 = 0x1E. An argument out of range falls back to 8
    // data bits, 1 stop bit or no parity, and the open still succeeds.
    const Case cases[] = {
        {8, 1, 0, 0x03}, {7, 2, 1, 0x1E}, {5, 2, 2, 0x0C}, {6, 1, 0, 0x01},
        {7, 1, 2, 0x0A}, {4, 1, 0, 0x03}, {9, 1, 0, 0x03}, {8, 0, 0, 0x03},
        {8, 3, 0, 0x03}, {8, 1, 3, 0x03}, {5, 1, 1, 0x18}, {-1, -1, -1, 0x03},
    };
    for (const Case &c : cases) {
        clear_trace();
        ASSERT_EQ(Async_Open(0, 4800, c.word_size, c.stop_bits, c.parity, 0), 1);
        Trace got = trace();
        ASSERT_GE(got.size(), 5u);
        EXPECT_EQ(got[4], write(com1 + 3, c.lcr))
            << c.word_size << " data bits, stop bits " << c.stop_bits << ", parity " << c.parity;
        Async_Close();
    }
}

TEST_F(OpenTest, TakesLineAndVectorFromTheBaseAddress)
{
    sim.attach_scripted_line(2);
    sim.attach_scripted_line(3);
    setvect(0x0F, handler_0f);
    struct Case {
        int16_t index;
        uint16_t base;
        int16_t irq;
        int vector;
        pc::InterruptHandler original;
        uint8_t imr_written;
    };
    const Case cases[] = {
        {0, 0x3F8, 4, 0x0C, handler_0c, 0xA8},
        {1, 0x2F8, 3, 0x0B, handler_0b, 0xB0},
        {2, 0x3E8, 4, 0x0C, handler_0c, 0xA8},
        {3, 0x2E8, 3, 0x0B, handler_0b, 0xB0},
    };
    for (const Case &c : cases) {
        clear_trace();
        ASSERT_EQ(Async_Open(c.index, 9600, 8, 1, 0, 0), 1) << "COM" << c.index + 1;
        EXPECT_EQ(Async_Base, c.base);
        EXPECT_EQ(Async_Irq, c.irq);
        EXPECT_EQ(vector(c.vector), &Async_Isr);
        EXPECT_EQ(Async_OriginalVector, c.original);
        EXPECT_EQ(count(write(0x21, c.imr_written, false)), 1) << "COM" << c.index + 1;
        Async_Close();
        EXPECT_EQ(vector(c.vector), c.original);
    }
    EXPECT_EQ(vector(0x0F), &handler_0f) << "no other vector was touched";
}

TEST_F(OpenTest, KeepsTheModemControlBitsItDoesNotSet)
{
    struct Case {
        uint8_t before;
        int16_t test_mode;
        uint8_t written;
    };
    // The value written is the old MCR with 0x08 added, and 0x10 as well in test mode: 0x03
    // becomes 0x0B or 0x1B. The last row shows that a loop-back bit already set survives an open
    // without test mode.
    const Case cases[] = {
        {0x00, 0, 0x08}, {0x03, 0, 0x0B}, {0x07, 0, 0x0F}, {0x0C, 0, 0x0C},
        {0x00, 1, 0x18}, {0x03, 1, 0x1B}, {0x10, 0, 0x18},
    };
    for (const Case &c : cases) {
        outportb(com1 + 4, c.before);
        Async_Test(c.test_mode);
        clear_trace();
        ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
        Trace got = trace();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), write(com1 + 4, c.written, false))
            << "MCR " << int(c.before) << ", test mode " << c.test_mode;
        Async_Close();
    }
}

TEST_F(OpenTest, UnmasksOnlyItsOwnLine)
{
    // With 0x00 the line is unmasked already, yet the write is still expected.
    for (uint8_t before : {uint8_t(0xFF), uint8_t(0x00), uint8_t(0x10)}) {
        outportb(0x21, before);
        clear_trace();
        ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
        EXPECT_EQ(count(write(0x21, before & ~0x10, false)), 1) << "IMR before " << int(before);
        Async_Close();
    }
}

TEST_F(OpenTest, ModemControlArgumentTurnsOnTheClearToSendWait)
{
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 1), 1);
    EXPECT_EQ(Modem_Control_Flag, 1);
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    EXPECT_EQ(Modem_Control_Flag, 0) << "each open starts without the wait";
}

// --- Failed opens ----------------------------------------------------------------------------

TEST_F(OpenTest, APortMissingFromTheBiosTableTouchesNothing)
{
    sim.machine().set_bios_com_address(1, 0);
    // Neither value could come from a successful open, so a store made before the address check
    // would show.
    Async_Base = 0x1234;
    Async_Irq = 9;
    EXPECT_EQ(Async_Open(1, 4800, 8, 1, 0, 0), 0);
    EXPECT_EQ(trace(), Trace{});
    EXPECT_EQ(Async_Base, 0x1234);
    EXPECT_EQ(Async_Irq, 9);
    EXPECT_EQ(Async_Open_Flag, 0);
    EXPECT_EQ(vector(0x0B), &handler_0b);
}

// Async_Open checks index and rate, then closes the open port, then looks up the address. A
// missing address is thus found too late to keep COM1 open, while Async_Base still names COM1
// because nothing new was stored.
TEST_F(OpenTest, AFailedOpenStillClosesThePortThatWasOpen)
{
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    sim.machine().set_bios_com_address(1, 0);
    clear_trace();
    EXPECT_EQ(Async_Open(1, 4800, 8, 1, 0, 0), 0);
    EXPECT_EQ(trace(), close_trace(com1, 0xB8));
    EXPECT_EQ(Async_Open_Flag, 0);
    EXPECT_EQ(vector(0x0C), &handler_0c);
    EXPECT_EQ(Async_Base, com1);
}

// Bits 3 to 7 of IIR are never set by an 8250; a floating bus reads 0xFF.
TEST_F(OpenTest, AnAddressWhereNoUartAnswersIsLeftAfterTheIdentificationRead)
{
    FakeUart fake;
    sim.attach_custom_device(3, fake);  // COM4: a chip that answers as told
    sim.attach_bios_entry_only(2);      // COM3: listed, nothing behind it
    struct Case {
        int16_t index;
        uint8_t iir;
        bool opens;
    };
    const Case cases[] = {
        {3, 0xC1, false}, {3, 0x08, false}, {3, 0x80, false}, {2, 0xFF, false},
        {3, 0x01, true},  {3, 0x06, true},  {3, 0x07, true},
    };
    for (const Case &c : cases) {
        reset_async_globals();
        // These values differ from the defaults, so a reset of any of them by a failed open would
        // show. Async_Base and Async_Irq are stored before the IIR read, so those two do change.
        Async_Buffer_Head = 3;
        Async_Buffer_Tail = 1;
        Async_Buffer_Used = 2;
        Async_MaxBufferUsed = 9;
        Async_Buffer_Overflow = 1;
        Modem_Control_Flag = 1;
        Async_Test_Flag = 1;
        Async_OriginalVector = handler_0f;
        // This reaches COM4 only; the COM3 row gets its 0xFF from the empty bus.
        fake.regs[2] = c.iir;
        clear_trace();

        uint16_t base = c.index == 3 ? 0x2E8 : 0x3E8;
        EXPECT_EQ(Async_Open(c.index, 4800, 8, 1, 0, 0), c.opens ? 1 : 0) << "IIR " << int(c.iir);
        EXPECT_EQ(Async_Base, base);
        EXPECT_EQ(Async_Irq, c.index == 3 ? 3 : 4);
        if (c.opens) {
            Async_Close();
            continue;
        }
        EXPECT_EQ(trace(), Trace{access_text(false, uint16_t(base + 2))});
        EXPECT_EQ(head(), 3);
        EXPECT_EQ(tail(), 1);
        EXPECT_EQ(used(), 2);
        EXPECT_EQ(Async_MaxBufferUsed, 9);
        EXPECT_EQ(Async_Buffer_Overflow, 1);
        EXPECT_EQ(Modem_Control_Flag, 1);
        EXPECT_EQ(Async_Test_Flag, 1);
        EXPECT_EQ(Async_Open_Flag, 0);
        EXPECT_EQ(Async_OriginalVector, &handler_0f);
        EXPECT_EQ(vector(0x0B), &handler_0b);
        EXPECT_EQ(vector(0x0C), &handler_0c);

        clear_trace();
        // The close has to go by the open flag here, because Async_Base already holds the address
        // of the refused port.
        Async_Close();
        EXPECT_EQ(trace(), Trace{}) << "the close after a failed open does nothing";
        EXPECT_EQ(inportb(0x21), 0xB8) << "the interrupt controller was not touched";
    }
}

TEST_F(OpenTest, ABadPortIndexOrRateIsRefusedBeforeAnyRegisterAccess)
{
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    struct Case {
        int16_t index;
        int32_t rate;
    };
    // Rates must match in all 32 bits: 4800 + 65536 would pass as 4800 if it were cut to 16. These
    // checks come before the close of the open port, unlike the lookup of the BIOS address.
    const Case cases[] = {
        {-1, 4800}, {4, 4800},         {SHRT_MAX, 4800}, {SHRT_MIN, 4800}, {1, 0},
        {1, 4801},  {1, 4800 + 65536}, {1, -4800},       {1, 230400},      {1, INT32_MIN},
    };
    for (const Case &c : cases) {
        clear_trace();
        EXPECT_EQ(Async_Open(c.index, c.rate, 8, 1, 0, 0), 0) << c.index << ", " << c.rate;
        EXPECT_EQ(trace(), Trace{});
        EXPECT_EQ(Async_Open_Flag, 1) << "the open port stays open";
        EXPECT_EQ(Async_Base, com1);
        EXPECT_EQ(vector(0x0C), &Async_Isr);
    }
}

// Lines above 7 belong to the second controller, which the driver does not program.
TEST_F(OpenTest, ABaseAddressAboveLineSevenCountsAsNotInstalled)
{
    FakeUart fake;
    sim.machine().attach_device(0x6F8, 8, fake);
    setvect(0x0F, handler_0f);
    struct Case {
        uint16_t base;
        bool opens;
    };
    const Case cases[] = {{0x7F8, false}, {0xFFF8, false}, {0x0700, false}, {0x6F8, true}};
    for (const Case &c : cases) {
        reset_async_globals();
        sim.machine().set_bios_com_address(2, c.base);
        clear_trace();
        EXPECT_EQ(Async_Open(2, 4800, 8, 1, 0, 0), c.opens ? 1 : 0) << std::hex << c.base;
        if (!c.opens) {
            EXPECT_EQ(trace(), Trace{});
            EXPECT_EQ(Async_Base, 0);
            EXPECT_EQ(Async_Irq, 0);
            continue;
        }
        EXPECT_EQ(Async_Irq, 7);
        EXPECT_EQ(vector(0x0F), &Async_Isr);
        EXPECT_EQ(count(write(0x21, 0x38, false)), 1);
        Async_Close();
        EXPECT_EQ(vector(0x0F), &handler_0f);
    }
}

// --- Close ------------------------------------------------------------------------------------

TEST_F(OpenTest, CloseMasksTheLineQuietsTheUartAndPutsTheVectorBack)
{
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    clear_trace();
    Async_Close();
    EXPECT_EQ(trace(), close_trace(com1, 0xB8));
    EXPECT_TRUE(sim.machine().interrupt_flag());
    EXPECT_EQ(Async_Open_Flag, 0);
    EXPECT_EQ(vector(0x0C), &handler_0c);
}

TEST_F(OpenTest, CloseMasksTheLineEvenWhenItWasUnmaskedBeforeTheOpen)
{
    // The open leaves this mask at 0x00 and the close writes 0x10, so the line's former state is
    // not restored.
    outportb(0x21, 0x00);
    outportb(com1 + 4, 0x03);
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    clear_trace();
    Async_Close();
    EXPECT_EQ(trace(), close_trace(com1, 0x10));
    EXPECT_EQ(inportb(com1 + 4), 0x00) << "DTR and RTS dropped with OUT2";
    EXPECT_EQ(inportb(com1 + 1), 0x00);
    EXPECT_EQ(inportb(com1 + 3), 0x03) << "the line format stays";
}

TEST_F(OpenTest, ClosingTwiceOrBeforeAnyOpenDoesNothing)
{
    Async_Close();
    EXPECT_EQ(trace(), Trace{});
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    Async_Close();
    clear_trace();
    Async_Close();
    EXPECT_EQ(trace(), Trace{});
    EXPECT_EQ(vector(0x0C), &handler_0c);
}

TEST_F(OpenTest, ReopeningTheSamePortPutsTheFirstVectorBackBeforeSavingIt)
{
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    clear_trace();
    // If the vector were saved before the old port was closed, Async_OriginalVector would become
    // Async_Isr, and the last close would leave the driver's routine installed.
    ASSERT_EQ(Async_Open(0, 1200, 8, 1, 0, 0), 1);
    Trace got = trace();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(Trace(got.begin(), got.begin() + 4), close_trace(com1, 0xB8));
    EXPECT_EQ(got[4], "r 3FA");
    EXPECT_EQ(Async_OriginalVector, &handler_0c) << "not the driver's own routine";
    Async_Close();
    EXPECT_EQ(vector(0x0C), &handler_0c);
}

TEST_F(OpenTest, OpeningAnotherPortRestoresTheFirstOnesVector)
{
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    // One Async_Irq and one Async_OriginalVector serve whichever port is open, so COM1 has to be
    // closed before COM2's values replace them; otherwise vector 0x0C would stay with Async_Isr.
    ASSERT_EQ(Async_Open(1, 1200, 8, 1, 0, 0), 1);
    EXPECT_EQ(vector(0x0C), &handler_0c);
    EXPECT_EQ(vector(0x0B), &Async_Isr);
    EXPECT_EQ(Async_OriginalVector, &handler_0b);
    EXPECT_EQ(inportb(com1 + 1), 0x00) << "COM1 quiet";
    Async_Close();
    EXPECT_EQ(vector(0x0B), &handler_0b);
}

}  // namespace
}  // namespace async_test
