// The host keyboard in a program on a pseudo-terminal: raw mode, DOS key codes, the terminal
// put back on every way out; and standard input that is no terminal.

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

const ChildSetup probe_on_terminal{{KEYBOARD_PROBE}, Terminal::controlling, {}};

bool exited_with(std::optional<int> status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool killed_by(std::optional<int> status, int signal_number)
{
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number;
}

class KeyboardOnTerminal : public ::testing::Test {
protected:
    void SetUp() override { start(probe_on_terminal); }

    void start(const ChildSetup &setup)
    {
        m_session = std::make_unique<PtySession>(setup);
        ASSERT_TRUE(m_session->started());
        m_before = m_session->initial_settings();
        ASSERT_NE(m_session->output_until("ready\n").find("ready\n"), std::string::npos);
    }

    void expect_terminal_as_before()
    {
        EXPECT_TRUE(host_test::same_settings(m_session->settings(), m_before));
    }

    std::unique_ptr<PtySession> m_session;
    termios m_before{};
};

TEST_F(KeyboardOnTerminal, TypedKeysArriveAsDosCodes)
{
    EXPECT_TRUE(host_test::in_raw_mode(m_session->settings()));
    m_session->type("a\r\x7f\x01\x13\x1b[A\x1bOP\x1b[24~\x1b[1;5D"
                    "Жё\t");
    m_session->type("\x1b");  // alone: the Esc key, once the timeout has passed
    std::string output = m_session->output_until("\n27\n");
    EXPECT_EQ(printed_codes(output),
              (Codes{'a', 13, 8, 1, 19, 0, 0x48, 0, 0x3B, 0, 0x86, 0, 0x4B, 0x86, 0xF1, 9, 27}));
    EXPECT_TRUE(exited_with(m_session->wait(), 0));
    EXPECT_EQ(m_session->terminal_output(), "") << "typed keys are not echoed";
    expect_terminal_as_before();
}

TEST_F(KeyboardOnTerminal, CtrlCEndsTheRunAsEsc)
{
    m_session->type("x");
    m_session->output_until("120\n");
    m_session->type("\x03");  // the terminal turns it into SIGINT
    EXPECT_EQ(printed_codes(m_session->output_until("\n27\n")), (Codes{'x', 27}));
    EXPECT_TRUE(exited_with(m_session->wait(), 0));
    expect_terminal_as_before();
}

TEST_F(KeyboardOnTerminal, CtrlBackslashQuitsWithTheTerminalRestored)
{
    m_session->type("\x1c");
    EXPECT_TRUE(killed_by(m_session->wait(), SIGQUIT));
    expect_terminal_as_before();
}

TEST_F(KeyboardOnTerminal, CrashLeavesTheTerminalRestored)
{
    m_session->signal(SIGSEGV);
    EXPECT_TRUE(killed_by(m_session->wait(), SIGSEGV));
    expect_terminal_as_before();
}

// Not the controlling terminal here: a program stopped from its own session's terminal
// group would be an orphan, which the system never stops.
TEST_F(KeyboardOnTerminal, StopPutsTheTerminalBackAndContinueTakesRawModeAgain)
{
    m_session.reset();
    start({{KEYBOARD_PROBE}, Terminal::stdin_only, {}});
    ASSERT_TRUE(host_test::in_raw_mode(m_session->settings()));
    m_session->signal(SIGTSTP);
    std::optional<int> status = m_session->wait(milliseconds(5000), true);
    ASSERT_TRUE(status && WIFSTOPPED(*status));
    expect_terminal_as_before();
    m_session->signal(SIGCONT);
    EXPECT_TRUE(m_session->settings_become(host_test::in_raw_mode, milliseconds(5000)));
    m_session->type("q\x1b");
    EXPECT_EQ(printed_codes(m_session->output_until("\n27\n")), (Codes{'q', 27}));
    EXPECT_TRUE(exited_with(m_session->wait(), 0));
    expect_terminal_as_before();
}

struct StreamCase {
    const char *name;
    std::string input;
    Codes expected;
};

TEST(KeyboardOnStream, EachByteIsOneKeyCodeAndTheEndOfInputStaysQuiet)
{
    using namespace std::string_literals;
    const StreamCase cases[] = {
        {"bytes unchanged",
         "ab\x1b[A\xd0\x96\r\n\x7f"s + '\0',
         {'a', 'b', 27, '[', 'A', 0xD0, 0x96, 13, 10, 0x7F, 0}},
        {"a lone Esc at once", "\x1b", {27}},
        {"empty input", "", {}},
    };
    for (const StreamCase &c : cases) {
        PtySession session({{KEYBOARD_PROBE, "--until-end"}, Terminal::none, c.input});
        ASSERT_TRUE(session.started()) << c.name;
        std::string output = session.output_to_end();
        EXPECT_EQ(printed_codes(output), c.expected) << c.name;
        // "end" comes only when no key is waiting and there is no descriptor to wait on.
        EXPECT_NE(output.find("\nend\n"), std::string::npos) << c.name;
        EXPECT_TRUE(exited_with(session.wait(), 0)) << c.name;
    }
}

}  // namespace
