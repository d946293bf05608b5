// The machine's services on the simulated PC: interrupt delivery, the cost of port accesses,
// the idle rule, the timer wait, the BIOS data area and the vector table.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "platform/sim/sim_machine.h"

namespace {

using pc::Nanos;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t com1 = 0x3F8;
constexpr uint16_t rbr = 0, ier = 1, lcr = 3, mcr = 4, lsr = 5;
constexpr uint16_t pic_command = 0x20, pic_mask = 0x21;
constexpr uint8_t eoi = 0x20;
constexpr int com1_vector = 0x0C;
constexpr Nanos char_9600{1'041'666};

// What the test handlers saw; handlers are plain functions, as on a PC.
struct HandlerLog {
    std::vector<uint8_t> bytes;
    std::vector<Nanos> times;
    std::vector<bool> flags;  // the interrupt flag on entry
    int depth = 0;
    int deepest = 0;
    bool send_eoi = true;
};
HandlerLog g_log;

void receive_handler()
{
    ++g_log.depth;
    g_log.deepest = std::max(g_log.deepest, g_log.depth);
    g_log.flags.push_back(pc::machine().interrupt_flag());
    g_log.bytes.push_back(inportb(com1 + rbr));
    g_log.times.push_back(pc::machine().now());
    if (g_log.send_eoi)
        outportb(pic_command, eoi);
    --g_log.depth;
}

// Enables interrupts as the driver's routine does, then lets two characters pass inside.
void slow_enabling_handler()
{
    ++g_log.depth;
    g_log.deepest = std::max(g_log.deepest, g_log.depth);
    enable();
    g_log.bytes.push_back(inportb(com1 + rbr));
    delay(3);
    disable();
    outportb(pic_command, eoi);
    --g_log.depth;
}

class MachineTest : public ::testing::Test {
protected:
    explicit MachineTest(pc::MachineTiming timing = pc::sim::sim_timing) : sim(timing)
    {
        g_log = HandlerLog{};
    }

    // COM1 at 9600 8N1 with its received-data interrupt wired to `handler`.
    void open_com1(pc::InterruptHandler handler)
    {
        setvect(com1_vector, handler);
        outportb(com1 + lcr, 0x80);
        outportb(com1 + rbr, 12);
        outportb(com1 + ier, 0);
        outportb(com1 + lcr, 0x03);
        outportb(pic_mask, inportb(pic_mask) & ~0x10);
        outportb(com1 + ier, 0x01);
        outportb(com1 + mcr, 0x08);
    }
    Nanos now() { return sim.clock().now(); }

    pc::sim::SimMachine sim;
    pc::sim::ScriptedLine &line = sim.attach_scripted_line(0);
};

// --- Interrupt delivery -----------------------------------------------------------------------

TEST_F(MachineTest, InterruptIsTakenAtServiceEntryWithTheFlagClearedAndThenRestored)
{
    open_com1(receive_handler);
    line.arrive(now() + milliseconds(1), "AB");
    while (g_log.bytes.size() < 2)
        inportb(com1 + lsr);
    EXPECT_EQ(g_log.bytes, (std::vector<uint8_t>{'A', 'B'}));
    EXPECT_EQ(g_log.flags, (std::vector<bool>{false, false}));
    EXPECT_TRUE(sim.machine().interrupt_flag());
    EXPECT_NEAR((g_log.times[1] - g_log.times[0]).count(), char_9600.count(), 3000);
}

TEST_F(MachineTest, ClearedFlagHoldsTheInterruptUntilEnable)
{
    open_com1(receive_handler);
    disable();  // a request pending before CLI is still taken at its entry
    line.arrive(now(), "A");
    for (int i = 0; i < 100; ++i)
        inportb(com1 + lsr);
    EXPECT_TRUE(g_log.bytes.empty());
    enable();
    EXPECT_EQ(g_log.bytes, std::vector<uint8_t>{'A'}) << "taken by enable() itself";
    EXPECT_TRUE(sim.machine().interrupt_flag());
}

TEST_F(MachineTest, LineIsNotInterruptedAgainBeforeItsEndOfInterrupt)
{
    g_log.send_eoi = false;
    open_com1(receive_handler);
    line.arrive(now(), "ABC");
    delay(10);
    EXPECT_EQ(g_log.bytes, std::vector<uint8_t>{'A'});
    outportb(pic_command, eoi);
    inportb(com1 + lsr);
    EXPECT_EQ(g_log.bytes, (std::vector<uint8_t>{'A', 'B'})) << "taken at the next service";
}

TEST_F(MachineTest, HandlerThatEnablesInterruptsIsNotReentered)
{
    open_com1(slow_enabling_handler);
    line.arrive(now(), "ABCD");
    delay(20);
    EXPECT_EQ(g_log.bytes, (std::vector<uint8_t>{'A', 'B', 'C', 'D'}));
    EXPECT_EQ(g_log.deepest, 1);
    EXPECT_TRUE(sim.machine().interrupt_flag());
}

// --- Port access cost -------------------------------------------------------------------------

TEST_F(MachineTest, EachPortAccessCostsOneMicrosecond)
{
    const Nanos start = now();
    for (int i = 0; i < 32767; ++i)
        inportb(com1 + lsr);
    EXPECT_EQ(now() - start, microseconds(32767));
}

// Counts the sleeps the machine asks for.
class CountingClock : public pc::sim::SimClock {
public:
    void sleep_until(Nanos deadline) override
    {
        ++sleeps;
        SimClock::sleep_until(deadline);
    }
    int sleeps = 0;
};

TEST(MachineTiming, AccessCostIsSleptInBatches)
{
    CountingClock clock;
    pc::sim::ScriptedKeyboard keyboard;
    pc::sim::RecordingConsole console;
    pc::sim::RecordingSpeaker speaker(clock);
    pc::Machine machine({clock, keyboard, console, speaker},
                        {microseconds(1), milliseconds(1), pc::IdleRule{.base = 2048}});
    for (int i = 0; i < 32767; ++i)
        machine.port_read(0x3FD);
    EXPECT_EQ(clock.sleeps, 32);
    EXPECT_EQ(clock.now(), milliseconds(32));
}

// A device whose register 0 the bus may answer itself when read again (a status register) and
// whose register 1 it may not; it counts the reads that reach it.
class StatusDevice : public pc::IoDevice {
public:
    uint8_t io_read(uint16_t offset) override
    {
        ++reads[offset];
        return values[offset];
    }
    void io_write(uint16_t offset, uint8_t value) override { values[offset] = value; }
    bool read_is_repeatable(uint16_t offset) const override { return offset == 0; }

    std::array<uint8_t, 2> values{0x60, 0x01};
    std::array<int, 2> reads{};
};

// A status poll charges every read its machine time but reaches the device only when
// something may have changed: a write, another port's read, a look at the clock.
TEST(MachineRepeatedRead, AStatusPollReachesTheDeviceOnlyWhenItsValueMayHaveChanged)
{
    pc::sim::SimClock clock;
    pc::sim::ScriptedKeyboard keyboard;
    pc::sim::RecordingConsole console;
    pc::sim::RecordingSpeaker speaker(clock);
    pc::Machine machine({clock, keyboard, console, speaker});
    StatusDevice device;
    constexpr uint16_t status = 0x300, other = 0x301;
    machine.attach_device(status, 2, device);

    const Nanos start = clock.now();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(machine.port_read(status), 0x60);
    EXPECT_EQ(clock.now() - start, milliseconds(1)) << "each read costs its time";
    EXPECT_GT(device.reads[0], 0);
    EXPECT_LT(device.reads[0], 100) << "answered again at most once per look at the clock";

    machine.port_write(status, 0x20);
    EXPECT_EQ(machine.port_read(status), 0x20) << "a write is seen at the next read";
    device.values[0] = 0x21;  // changed behind the bus: seen after another port's read
    EXPECT_EQ(machine.port_read(other), 0x01);
    EXPECT_EQ(machine.port_read(status), 0x21);

    const int before = device.reads[1];
    for (int i = 0; i < 10; ++i)
        machine.port_read(other);
    EXPECT_EQ(device.reads[1] - before, 10) << "a register that is not repeatable is always read";
}

// A status read answered from the last value is still a service between two keyboard polls: a
// loop that polls both never counts as waiting for input, however long it runs. Reads this cheap
// bring no look at the clock, and an idle rule this short comes before the keyboard's every
// 256th look, so only the keyboard's look after a port access ends a run of such reads.
TEST(MachineRepeatedRead, StatusReadsBetweenKeyboardPollsKeepTheMachineFromIdling)
{
    pc::sim::SimClock clock;
    pc::sim::ScriptedKeyboard keyboard;
    pc::sim::RecordingConsole console;
    pc::sim::RecordingSpeaker speaker(clock);
    pc::Machine machine({clock, keyboard, console, speaker},
                        {std::chrono::nanoseconds(1), milliseconds(1), pc::IdleRule{.base = 200}});
    StatusDevice device;
    constexpr uint16_t status = 0x300;
    machine.attach_device(status, 2, device);
    keyboard.press(seconds(5), 'k');

    for (int i = 0; i < 10000; ++i) {
        ASSERT_FALSE(machine.key_waiting());
        machine.port_read(status);
        machine.port_read(status);
    }
    EXPECT_EQ(clock.idle_waits(), 0);
    EXPECT_LT(clock.now(), seconds(5)) << "waited for the key";
}

// --- End of a run -----------------------------------------------------------------------------

// The bytes a program left in the UART go out after it ends, as on a real UART, within the
// limit; a port whose line took nothing in that time is named, its bytes lost.
TEST(MachineEndOfRun, SendsWhatTheUartHoldsAndNamesAPortWhoseLineTookNothing)
{
    struct Case {
        const char *name;
        Nanos hold;
        std::string sent;
        std::vector<int> unsent;
    };
    const Case cases[] = {
        {"a line that takes the bytes", Nanos{0}, "AB", {}},
        {"a line that pauses within the limit", milliseconds(100), "AB", {}},
        {"a line that takes nothing more", seconds(3600), "A", {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::sim::SimMachine sim;
        pc::sim::ScriptedLine &line = sim.attach_scripted_line(0);
        outportb(com1 + lcr, 0x80);
        outportb(com1 + rbr, 12);
        outportb(com1 + lcr, 0x03);
        outportb(com1 + rbr, 'A');  // on its way out at once
        line.hold_transmitter(sim.clock().now(), sim.clock().now() + c.hold);
        outportb(com1 + rbr, 'B');  // waits in THR behind it
        const Nanos ended = sim.clock().now();
        EXPECT_EQ(sim.machine().drain_transmitters(milliseconds(250)), c.unsent);
        EXPECT_EQ(line.sent_bytes(), c.sent);
        EXPECT_LE(sim.clock().now() - ended, milliseconds(250));
    }
}

// --- Idle -------------------------------------------------------------------------------------

TEST_F(MachineTest, EmptyKeyboardPollsIdleUntilTheNextEvent)
{
    sim.keyboard().press(seconds(5), 'k');
    int empty_polls = 0;
    while (!kbhit())
        ++empty_polls;
    EXPECT_EQ(empty_polls, pc::IdleRule{}.base) << "nothing received: the rule's base";
    EXPECT_EQ(now(), seconds(5));
    EXPECT_EQ(getch(), 'k');
    EXPECT_EQ(sim.clock().idle_waits(), 1);
}

TEST_F(MachineTest, IdleMachineStillTakesAByteWhenItArrives)
{
    open_com1(receive_handler);
    line.arrive(seconds(3), "X");
    sim.keyboard().press(seconds(5), 'k');
    long polls = 0;
    while (!kbhit())
        ++polls;
    ASSERT_EQ(g_log.bytes, std::vector<uint8_t>{'X'});
    EXPECT_GE(g_log.times[0], seconds(3));
    EXPECT_LE(g_log.times[0], seconds(3) + microseconds(5));
    EXPECT_EQ(now(), seconds(5));
    EXPECT_LT(polls, 10000);
}

// The idle rule at its edges: after `received` bytes since the machine last idled, exactly
// `allowed` empty polls pass before it idles (the base, 64, and 4 more per byte, counting no
// more bytes than the largest ring holds), and the count starts from the base again after the
// idle. A base of 1 or 17 puts the end of a run just past a look at the keyboard (every 16th
// poll), where a comparison that is off by one shows.
struct IdleEdge {
    int base;
    int received;
    int allowed;
};

pc::MachineTiming timing_with_base(int base)
{
    pc::MachineTiming timing = pc::sim::sim_timing;
    timing.idle_rule.base = base;
    return timing;
}

class MachineIdleEdge : public MachineTest, public ::testing::WithParamInterface<IdleEdge> {
protected:
    MachineIdleEdge() : MachineTest(timing_with_base(GetParam().base)) {}

    // Polls until a key scripted at `key_at` is found; returns the polls that found none.
    int empty_polls_until_key(Nanos key_at)
    {
        sim.keyboard().press(key_at, 'k');
        int polls = 0;
        while (!kbhit() && polls <= 100'000)
            ++polls;
        EXPECT_EQ(now(), key_at) << "the machine idled until the key";
        getch();
        return polls;
    }
};

TEST_P(MachineIdleEdge, AllowsItsCountOfEmptyPollsAndNotOneMore)
{
    const IdleEdge edge = GetParam();
    open_com1(receive_handler);
    line.arrive(Nanos{0}, std::string(static_cast<size_t>(edge.received), 'r'));
    delay(static_cast<unsigned>(edge.received + 2) * 2);  // 2 ms per byte: all taken
    ASSERT_EQ(g_log.bytes.size(), static_cast<size_t>(edge.received));
    const Nanos key_at = now() + seconds(1);
    EXPECT_EQ(empty_polls_until_key(key_at), edge.allowed);
    EXPECT_EQ(empty_polls_until_key(key_at + seconds(1)), edge.base) << "nothing since the idle";
}

INSTANTIATE_TEST_SUITE_P(Counts, MachineIdleEdge,
                         ::testing::Values(IdleEdge{64, 0, 64}, IdleEdge{64, 1, 68},
                                           IdleEdge{64, 5, 84}, IdleEdge{64, 4095, 16444},
                                           IdleEdge{64, 4096, 16448}, IdleEdge{64, 4097, 16448},
                                           IdleEdge{64, 5000, 16448}, IdleEdge{1, 0, 1},
                                           IdleEdge{17, 0, 17}, IdleEdge{1, 4, 17},
                                           IdleEdge{17, 4, 33}));

// Counts how often the machine consults the keyboard.
class CountingKeyboard : public pc::sim::ScriptedKeyboard {
public:
    bool key_waiting(Nanos now) override
    {
        ++looks;
        return ScriptedKeyboard::key_waiting(now);
    }
    int looks = 0;
};

// A run of empty polls consults the keyboard only now and then, yet a key that comes in the
// middle of the run is still reported within a few polls.
TEST(MachineIdle, EmptyPollsLookAtTheKeyboardSparinglyButMissNoKey)
{
    pc::sim::SimClock clock;
    CountingKeyboard keyboard;
    pc::sim::RecordingConsole console;
    pc::sim::RecordingSpeaker speaker(clock);
    pc::Machine machine({clock, keyboard, console, speaker},
                        {microseconds(1), milliseconds(1), pc::IdleRule{.base = 2048}});
    int polls = 0;
    keyboard.press_when([&] { return polls >= 1000; }, 'k');
    while (!machine.key_waiting())
        ++polls;
    EXPECT_GE(polls, 1000);
    EXPECT_LE(polls, 1016);
    EXPECT_LE(keyboard.looks, 1016 / 16 + 1);
    EXPECT_EQ(clock.idle_waits(), 0);
}

TEST_F(MachineTest, AnyOtherServiceStartsTheCountAgain)
{
    sim.keyboard().press(seconds(5), 'k');
    const int allowed = pc::IdleRule{}.base;  // the rule's count with nothing received
    for (int i = 0; i < allowed; ++i)
        kbhit();
    inportb(com1 + lsr);
    for (int i = 0; i < allowed; ++i)
        kbhit();
    EXPECT_EQ(sim.clock().idle_waits(), 0);
    EXPECT_LT(now(), milliseconds(1));
}

TEST_F(MachineTest, ReadKeyWaitsForTheKeyAndTakesInterruptsMeanwhile)
{
    open_com1(receive_handler);
    line.arrive(seconds(1), "Y");
    sim.keyboard().press(seconds(2), 'q');
    EXPECT_EQ(getch(), 'q');
    EXPECT_EQ(now(), seconds(2));
    ASSERT_EQ(g_log.bytes, std::vector<uint8_t>{'Y'});
    EXPECT_LE(g_log.times[0], seconds(1) + microseconds(5));
}

TEST_F(MachineTest, ReadKeyWithNothingToComeIsAHang) { EXPECT_DEATH(getch(), "waits for ever"); }

TEST_F(MachineTest, TimerWaitLastsItsDurationAndTakesInterrupts)
{
    open_com1(receive_handler);
    line.arrive(now() + milliseconds(50), "Z");
    const Nanos start = now();
    delay(100);
    EXPECT_EQ(now() - start, milliseconds(100));
    ASSERT_EQ(g_log.bytes, std::vector<uint8_t>{'Z'});
    EXPECT_LE(g_log.times[0] - start, milliseconds(50) + microseconds(5));
}

TEST_F(MachineTest, ToneLastsFromSoundToNosound)
{
    const Nanos start = now();
    sound(880);
    delay(250);
    nosound();
    ASSERT_EQ(sim.speaker().tones().size(), 1u);
    EXPECT_EQ(sim.speaker().tones()[0],
              (pc::sim::Tone{.frequency = 880, .start = start, .duration = milliseconds(250)}));
}

// --- BIOS data area and vectors ----------------------------------------------------------

TEST(MachineBios, ComTableAndEquipmentWordListThePortsAttached)
{
    pc::sim::SimMachine sim;
    sim.attach_scripted_line(1);
    auto *table = static_cast<uint16_t *>(MK_FP(0x40, 0));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[1], 0x2F8);
    EXPECT_EQ((biosequip() >> 9) & 7, 1);
    EXPECT_EQ(*static_cast<uint16_t *>(MK_FP(0x40, pc::bios_equipment_offset)), biosequip());

    sim.attach_bios_entry_only(2);
    EXPECT_EQ(table[2], 0x3E8);
    EXPECT_EQ((biosequip() >> 9) & 7, 2);
    sim.machine().set_bios_serial_port_count(4);
    sim.machine().set_bios_com_address(1, 0);
    EXPECT_EQ((biosequip() >> 9) & 7, 4);
    EXPECT_EQ(table[1], 0);
    EXPECT_EQ(inportb(0x3E8 + 2), 0xFF) << "listed, nothing behind it";
}

// --- COM ports opened at the first access ---------------------------------------------------

TEST(MachineComPort, OpensItsLineAtTheProgramsFirstAccessAndNotBefore)
{
    pc::sim::SimMachine sim;
    pc::sim::ScriptedLine *line = nullptr;
    int opened = 0;
    sim.machine().attach_com_port(0, [&]() -> std::unique_ptr<pc::SerialLine> {
        ++opened;
        auto made = std::make_unique<pc::sim::ScriptedLine>(sim.clock());
        line = made.get();
        return made;
    });
    auto *table = static_cast<uint16_t *>(MK_FP(0x40, 0));
    EXPECT_EQ(table[0], com1);
    EXPECT_EQ((biosequip() >> 9) & 7, 1);
    inportb(0x2F8 + 2);  // another port's address
    sim.clock().advance(milliseconds(5));
    EXPECT_EQ(opened, 0);

    EXPECT_EQ(inportb(com1 + 2) & 0xF8, 0) << "an 8250 answers the first access";
    EXPECT_EQ(opened, 1);
    outportb(com1 + lcr, 0x03);
    outportb(com1 + mcr, 0x03);
    EXPECT_EQ(inportb(com1 + lcr), 0x03);
    EXPECT_EQ(opened, 1);
    ASSERT_NE(line, nullptr);
    ASSERT_FALSE(line->modem_outputs().empty());
    EXPECT_EQ(line->modem_outputs().back().outputs, (pc::ModemOutputs{.dtr = true, .rts = true}));
}

TEST(MachineComPort, WhoseLineCannotBeHadReadsAsAnEmptyBusAndIsAskedOnce)
{
    pc::sim::SimMachine sim;
    int opened = 0;
    sim.machine().attach_com_port(1, [&]() -> std::unique_ptr<pc::SerialLine> {
        ++opened;
        return nullptr;
    });
    EXPECT_EQ(static_cast<uint16_t *>(MK_FP(0x40, 0))[1], 0x2F8) << "listed all the same";
    outportb(0x2F8 + lcr, 0x03);
    for (uint16_t offset = 0; offset < 8; ++offset)
        EXPECT_EQ(inportb(0x2F8 + offset), 0xFF) << offset;
    EXPECT_EQ(opened, 1);
}

TEST(MachineBios, EachMachineKeepsItsOwnBiosDataAreaAcrossInstalls)
{
    auto *table = static_cast<uint16_t *>(MK_FP(0x40, 0));  // made once, as the driver does
    pc::sim::SimMachine first;
    first.attach_scripted_line(0);
    pc::sim::SimMachine second;  // installed now; its area starts empty
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ((biosequip() >> 9) & 7, 0);
    second.attach_scripted_line(1);
    EXPECT_EQ(table[1], 0x2F8);

    pc::install_machine(&first.machine());
    EXPECT_EQ(table[0], 0x3F8) << "building the second machine left the first one's area alone";
    EXPECT_EQ(table[1], 0);
    EXPECT_EQ((biosequip() >> 9) & 7, 1);
    EXPECT_EQ(second.machine().bios_data_area()[1], 0x2F8) << "kept while not installed";

    pc::install_machine(&second.machine());
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[1], 0x2F8);
}

TEST(MachineBios, OnlyTheBiosDataSegmentIsMemory)
{
    pc::sim::SimMachine sim;
    EXPECT_EQ(MK_FP(0xB800, 0), nullptr);
    EXPECT_EQ(MK_FP(0x40, 0x100), nullptr);
}

TEST(MachineVectors, VectorsStartAtADefaultHandlerAndKeepWhatIsSet)
{
    pc::sim::SimMachine sim;
    const InterruptHandler original = getvect(0x0B);
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(getvect(0x0C), original);
    setvect(0x0B, receive_handler);
    EXPECT_EQ(getvect(0x0B), &receive_handler);
    setvect(0x0B, original);
    EXPECT_EQ(getvect(0x0B), original);
}

}  // namespace

// --- Gathered writes ----------------------------------------------------------------------------

// A machine that gathers writes hands the screen what the program printed between two waits in
// one write, in order; a console that is not a screen sees each write as it is made.
TEST(MachineGathering, ScreenTextGoesOutAtTheNextWaitInOneWrite)
{
    pc::MachineTiming timing = pc::sim::sim_timing;
    timing.gather_writes = true;
    for (bool screen : {true, false}) {
        pc::sim::SimMachine sim(timing);
        sim.console().set_screen(screen);
        const std::string parts[] = {"\r1%", "\r2%", "\r3%"};
        for (const std::string &part : parts)
            sim.machine().console_write({reinterpret_cast<const uint8_t *>(part.data()), 3});
        EXPECT_EQ(sim.console().write_sizes().size(), screen ? 0u : 3u) << screen;
        sim.machine().wait(milliseconds(1));
        EXPECT_EQ(sim.console().text(), "\r1%\r2%\r3%") << screen;
        const std::vector<size_t> sizes =
            screen ? std::vector<size_t>{9} : std::vector<size_t>{3, 3, 3};
        EXPECT_EQ(sim.console().write_sizes(), sizes);
    }
}

// A line that gathers a stream: it is read at a time of the host's, not watched.
class StreamingLine : public pc::sim::ScriptedLine {
public:
    using ScriptedLine::ScriptedLine;
    pc::WaitHint wait_hint(Nanos now) const override
    {
        const pc::WaitHint hint = ScriptedLine::wait_hint(now);
        return {hint.fd, hint.deadline, hint.deadline != pc::never};
    }
};

// After a wake-up from an idle, the first text the program writes goes out at its next
// keyboard poll, with what it wrote before that poll (a byte and the space after it, in one
// write); what it writes later in the run gathers until the next wait. Text written after a
// sleep that only paid off port accesses' time, or after a wait for a stream's read, waits
// for the next wait, as before (one write per wake-up).
TEST(MachineGathering, TheFirstTextAfterAWakeUpGoesOutAtTheNextPoll)
{
    for (const bool stream : {false, true}) {
        pc::MachineTiming timing = pc::sim::sim_timing;
        timing.gather_writes = true;
        pc::sim::SimMachine sim(timing);
        auto owned = std::make_unique<StreamingLine>(sim.clock());
        pc::sim::ScriptedLine &line = stream ? *owned : sim.attach_scripted_line(0);
        if (stream)
            sim.machine().attach_com_port(0, std::move(owned));
        const pc::sim::RecordingConsole &console = sim.console();
        auto print = [&](const std::string &text) {
            sim.machine().console_write(
                {reinterpret_cast<const uint8_t *>(text.data()), text.size()});
        };
        g_log = HandlerLog{};
        setvect(com1_vector, receive_handler);
        outportb(com1 + lcr, 0x80);
        outportb(com1 + rbr, 12);
        outportb(com1 + lcr, 0x03);
        outportb(pic_mask, inportb(pic_mask) & ~0x10);
        outportb(com1 + ier, 0x01);
        outportb(com1 + mcr, 0x08);
        inportb(com1 + lsr);  // a port access's sleep is no wake-up from an idle
        print("p");
        kbhit();
        EXPECT_TRUE(console.write_sizes().empty()) << stream;

        line.arrive(seconds(1), "X");
        while (g_log.bytes.empty())
            kbhit();
        EXPECT_EQ(console.write_sizes(), std::vector<size_t>{1}) << "'p' at the wait";
        print("X");
        print(" ");
        kbhit();
        const std::vector<size_t> shown =
            stream ? std::vector<size_t>{1} : std::vector<size_t>{1, 2};
        EXPECT_EQ(console.write_sizes(), shown) << stream;
        print("Y");
        kbhit();
        EXPECT_EQ(console.write_sizes(), shown) << "the rest of the run gathers";

        sim.keyboard().press(seconds(2), 'k');
        while (!kbhit()) {
        }
        EXPECT_EQ(console.text(), "pX Y");
        const std::vector<size_t> all =
            stream ? std::vector<size_t>{1, 3} : std::vector<size_t>{1, 2, 1};
        EXPECT_EQ(console.write_sizes(), all) << stream;
    }
}
