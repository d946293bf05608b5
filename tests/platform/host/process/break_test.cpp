// Break requests in a program on a pseudo-terminal: the first one is an Esc ahead of typed
// keys; a second one ends the program at once with the terminal put back.

#include <csignal>
#include <thread>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/pty_session.h"

namespace {

using host_test::ChildSetup;
using host_test::milliseconds;
using host_test::printed_codes;
using host_test::PtySession;
using host_test::Terminal;
using Codes = std::vector<int>;

bool exited_with(std::optional<int> status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

struct Probe {
    explicit Probe(std::vector<std::string> argv)
        : session({std::move(argv), Terminal::controlling, {}}), before(session.initial_settings())
    {
        ready = session.output_until("ready\n").find("ready\n") != std::string::npos;
    }

    bool terminal_as_before() const { return host_test::same_settings(session.settings(), before); }

    PtySession session;
    termios before;
    bool ready = false;
};

TEST(BreakRequest, EachBreakSignalIsAnEscAheadOfTypedKeys)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        // The probe looks at the keyboard only once both the keys and the signal are in.
        Probe probe({KEYBOARD_PROBE, "--hold"});
        ASSERT_TRUE(probe.ready) << signal_number;
        probe.session.type("abc");
        probe.session.signal(signal_number);
        EXPECT_EQ(printed_codes(probe.session.output_to_end()), Codes{27}) << signal_number;
        EXPECT_TRUE(exited_with(probe.session.wait(), 0)) << signal_number;
        EXPECT_TRUE(probe.terminal_as_before()) << signal_number;
    }
}

bool killed_by(std::optional<int> status, int signal_number)
{
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number;
}

// The probe lingers 5 s after its Esc, as a program stuck on its way out would.
TEST(BreakRequest, ALaterRequestEndsAStuckProgramAtOnceAsItsSignalWould)
{
    Probe probe({KEYBOARD_PROBE, "--linger"});
    ASSERT_TRUE(probe.ready);
    probe.session.signal(SIGINT);
    probe.session.output_until("closing\n");
    std::this_thread::sleep_for(milliseconds(1100));
    probe.session.signal(SIGTERM);
    EXPECT_TRUE(killed_by(probe.session.wait(milliseconds(1000)), SIGTERM));
    std::string output = probe.session.output_to_end();
    EXPECT_EQ(printed_codes(output), Codes{27});
    EXPECT_EQ(output.find("unflushed"), std::string::npos);
    EXPECT_TRUE(probe.terminal_as_before());
}

TEST(BreakRequest, RequestsWithinASecondOfTheFirstAreTheSameOne)
{
    Probe probe({KEYBOARD_PROBE, "--linger"});
    ASSERT_TRUE(probe.ready);
    probe.session.signal(SIGTERM);
    probe.session.output_until("closing\n");
    for (int signal_number : {SIGHUP, SIGINT, SIGTERM})
        probe.session.signal(signal_number);
    EXPECT_FALSE(probe.session.wait(milliseconds(600))) << "still lingering";
    std::this_thread::sleep_for(milliseconds(500));
    probe.session.signal(SIGHUP);  // now more than a second after the first
    EXPECT_TRUE(killed_by(probe.session.wait(milliseconds(1000)), SIGHUP));
    EXPECT_EQ(printed_codes(probe.session.output_to_end()), Codes{27});
    EXPECT_TRUE(probe.terminal_as_before());
}

TEST(BreakRequest, OutputGoneIsAFirstRequestOnly)
{
    Probe probe({KEYBOARD_PROBE, "--output-break", "--linger"});
    ASSERT_TRUE(probe.ready);
    // Reported twice, the lost output is still one request: the Esc, and the run goes on.
    EXPECT_EQ(printed_codes(probe.session.output_until("closing\n")), Codes{27});
    EXPECT_FALSE(probe.session.wait(milliseconds(1100)));
    // A signal a second after it is a later request.
    probe.session.signal(SIGINT);
    EXPECT_TRUE(killed_by(probe.session.wait(milliseconds(1000)), SIGINT));
    EXPECT_TRUE(probe.terminal_as_before());
}

TEST(BreakRequest, ClosedOutputPipeDoesNotKillTheProgram)
{
    Probe probe({KEYBOARD_PROBE});
    ASSERT_TRUE(probe.ready);
    probe.session.close_output();
    probe.session.type("a");  // its code is written into the closed pipe: EPIPE, no SIGPIPE
    probe.session.type("\x1b");
    EXPECT_TRUE(exited_with(probe.session.wait(), 0));
    EXPECT_TRUE(probe.terminal_as_before());
}

}  // namespace
