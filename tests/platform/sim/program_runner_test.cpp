// Whole programs on a fresh simulated machine in a child process: how they end, and what the
// parent gets back.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "platform/sim/sim_machine.h"

namespace {

using pc::Nanos;
using pc::sim::RunEnd;
using pc::sim::SimMachine;
using std::chrono::seconds;

// Runs small programs through pc::sim::run_program and checks the record it returns: how the run
// ended, status, console text, end time, tones, and the bytes and port writes made. The programs
// come first, each with the signature of main; the tests pass them with an argument list and,
// where needed, a callback that prepares the SimMachine. Since a program runs in a child process,
// a test sees its effects only through that record, not through globals.
int g_runs = 0;  // a program global: every run starts with it at 0

int prints_and_returns(int argc, char *argv[])
{
    ++g_runs;
    std::printf("%d %s %s runs %d\n", argc, argv[1], argv[2], g_runs);
    return 5;
}

// Ends the process from a nested call, so the program's own function never returns and the run has
// to be told apart from a plain return.
[[noreturn]] void leave(int status) { std::exit(status); }

int exits_from_inside(int, char *[])
{
    std::printf("partial line");
    leave(3);
}

int waits_for_a_key_that_never_comes(int, char *[])
{
    std::printf("waiting\n");
    getch();
    return 0;
}

int echoes_two_keys(int, char *[])
{
    const int first = getch();
    const int second = getch();
    std::printf("%c%c", first, second);
    return 0;
}

int crashes(int, char *[])
{
    std::printf("before");
    std::abort();
}

int busy_loops(int, char *[])
{
    // The volatile read keeps the compiler from assuming that the loop ends and removing it. The
    // loop calls no machine service, so simulated time stands still and only a limit in real time
    // can stop it.
    volatile bool spinning = true;
    while (spinning) {
    }
    return 0;
}

// Waits for a byte by polling the line status, as a driver with a wrong interrupt routine
// would, on a line where nothing arrives.
int polls_for_a_byte_that_never_comes(int, char *[])
{
    std::printf("polling\n");
    // Unlike the loop in busy_loops, each poll is a port access that costs simulated time, which
    // is what lets the clock's busy limit end the run.
    while (!(inportb(0x3F8 + 5) & 0x01)) {
    }
    return 0;
}

int beeps(int, char *[])
{
    sound(1000);
    delay(200);
    nosound();
    return 0;
}

constexpr uint16_t com1 = 0x3F8;

// Sends 1000 bytes at 1200 baud 8N1 the way the driver does: poll THRE, write THR.
int sends_polling(int, char *[])
{
    // Bit 7 of the line control register turns offsets 0 and 1 into the divisor latch, so it must
    // be set before the divisor is written and cleared again, by the 0x03 below, before data is
    // sent. Divisor 96 gives 115200 / 96 = 1200 baud.
    outportb(com1 + 3, 0x80);
    outportb(com1 + 0, 96);
    outportb(com1 + 1, 0);
    outportb(com1 + 3, 0x03);
    for (int i = 0; i < 1000; ++i) {
        while (!(inportb(com1 + 5) & 0x20)) {
        }
        outportb(com1, static_cast<uint8_t>(i));
    }
    // THRE only says that the next byte may be written; bit 6 is set once the last byte has also
    // left the shift register. Without this wait the program could end before its last character
    // had gone out.
    while (!(inportb(com1 + 5) & 0x40)) {
    }
    return 0;
}

TEST(ProgramRunner, ReturnFromTheProgramGivesItsStatusAndConsoleText)
{
    // The second run would print "runs 2" if the first one's increment of g_runs survived in the
    // parent.
    for (int run_number = 0; run_number < 2; ++run_number) {
        const auto run = pc::sim::run_program(prints_and_returns, {"prog", "", "a", "b"});
        EXPECT_EQ(run.end, RunEnd::returned);
        EXPECT_EQ(run.status, 5);
        EXPECT_EQ(run.console, "3 a b runs 1\r\n") << "empty argument dropped; fresh globals";
    }
}

TEST(ProgramRunner, ExitFromInsideFlushesBufferedOutput)
{
    // With a console that is not a screen, stdout is buffered, so these 12 characters are still
    // unwritten when exit is called.
    const auto run = pc::sim::run_program(exits_from_inside, {"prog"},
                                          [](SimMachine &sim) { sim.console().set_screen(false); });
    EXPECT_EQ(run.end, RunEnd::exited);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.console, "partial line");
}

TEST(ProgramRunner, ProgramThatWouldWaitForEverIsReportedHung)
{
    const auto run = pc::sim::run_program(waits_for_a_key_that_never_comes, {"prog"});
    EXPECT_EQ(run.end, RunEnd::hung);
    EXPECT_TRUE(run.hung());
    EXPECT_EQ(run.console, "waiting\r\n");
}

TEST(ProgramRunner, ScriptedKeysReachTheProgramInOrder)
{
    const auto run = pc::sim::run_program(echoes_two_keys, {"prog"}, [](SimMachine &sim) {
        sim.keyboard().press(seconds(2), 'b');
        sim.keyboard().press(seconds(1), 'a');  // after 'b' all the same: keys keep their order
    });
    EXPECT_EQ(run.end, RunEnd::returned);
    EXPECT_EQ(run.console, "ba");
    // The second getch adds no time: 'a', scripted for second 1, is already due once 'b' has been
    // read at second 2.
    EXPECT_EQ(run.end_time, seconds(2));
}

TEST(ProgramRunner, CrashIsReportedWithItsSignal)
{
    const auto run = pc::sim::run_program(crashes, {"prog"});
    EXPECT_EQ(run.end, RunEnd::crashed);
    EXPECT_EQ(run.signal, SIGABRT);
    EXPECT_FALSE(run.finished());
}

TEST(ProgramRunner, BusyLoopEndsAtTheRealTimeGuard)
{
    const auto run = pc::sim::run_program(busy_loops, {"prog"}, {}, {seconds(60), 1});
    EXPECT_EQ(run.end, RunEnd::timed_out);
}

TEST(ProgramRunner, ProgramThatSpinsOnTheMachineIsReportedHungAfterTheBusyLimit)
{
    constexpr Nanos busy_limit = pc::sim::SimClock::default_busy_limit;
    const auto run =
        pc::sim::run_program(polls_for_a_byte_that_never_comes, {"prog"}, [](SimMachine &sim) {
            sim.attach_scripted_line(0);
            sim.clock().set_busy_limit(busy_limit);
        });
    EXPECT_EQ(run.end, RunEnd::hung);
    EXPECT_EQ(run.console, "polling\r\n");
    EXPECT_GT(run.end_time, busy_limit);
    EXPECT_LE(run.end_time, 2 * busy_limit + seconds(1));
}

TEST(ProgramRunner, TonesAreRecorded)
{
    const auto run = pc::sim::run_program(beeps, {"prog"});
    ASSERT_EQ(run.tones.size(), 1u);
    EXPECT_EQ(run.tones[0].frequency, 1000u);
    EXPECT_EQ(run.tones[0].duration, std::chrono::milliseconds(200));
}

TEST(ProgramRunner, PollingSenderKeepsTheLineBusyAtItsRate)
{
    const auto run = pc::sim::run_program(sends_polling, {"prog"},
                                          [](SimMachine &sim) { sim.attach_scripted_line(0); });
    ASSERT_EQ(run.end, RunEnd::returned);
    const auto &sent = run.sent[0];
    ASSERT_EQ(sent.size(), 1000u);
    const Nanos character{8'333'333};  // 10 bits at 1200 baud
    for (size_t i = 1; i < sent.size(); ++i) {
        // Equal spacing shows that each byte was in THR before the one ahead of it had left; a
        // late refill would make the gap longer than one character.
        ASSERT_EQ(sent[i].at - sent[i - 1].at, character) << "byte " << i;
        ASSERT_EQ(sent[i].byte, static_cast<uint8_t>(i));
    }
    ASSERT_EQ(run.configurations[0].size(), 1u);
    EXPECT_EQ(run.configurations[0][0].settings.divisor, 96);
    EXPECT_GE(run.end_time, sent.back().at + character);
    ASSERT_FALSE(run.io.empty());
    EXPECT_EQ(run.io.front().port, com1 + 3);
    EXPECT_EQ(run.io.front().value, 0x80);
}

}  // namespace
