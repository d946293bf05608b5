// Break requests in a program on a pseudo-terminal: the first one is an Esc ahead of typed
// keys; a second one ends the program at once with the terminal put back.

#include <csignal>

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
        : session({std::move(argv), Terminal::controlling, {}}), before(session.settings())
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

TEST(BreakRequest, SecondRequestEndsAtOnceWithoutFlushing)
{
    Probe probe({KEYBOARD_PROBE, "--linger"});
    ASSERT_TRUE(probe.ready);
    probe.session.signal(SIGINT);
    probe.session.output_until("closing\n");
    probe.session.signal(SIGTERM);
    // Lingering would last 5 s; the second request ends it well before.
    EXPECT_TRUE(exited_with(probe.session.wait(milliseconds(2500)), 128 + SIGTERM));
    std::string output = probe.session.output_to_end();
    EXPECT_EQ(printed_codes(output), Codes{27});
    EXPECT_EQ(output.find("unflushed"), std::string::npos);
    EXPECT_TRUE(probe.terminal_as_before());
}

TEST(BreakRequest, OutputGoneIsAFirstRequestOnly)
{
    Probe probe({KEYBOARD_PROBE, "--output-break", "--linger"});
    ASSERT_TRUE(probe.ready);
    // Reported twice, the lost output is still one request: the Esc, and the run goes on.
    EXPECT_EQ(printed_codes(probe.session.output_until("closing\n")), Codes{27});
    EXPECT_FALSE(probe.session.wait(milliseconds(200)));
    // A signal after it is the second request.
    probe.session.signal(SIGINT);
    EXPECT_TRUE(exited_with(probe.session.wait(milliseconds(2500)), 128 + SIGINT));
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
