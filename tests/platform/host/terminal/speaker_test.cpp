// The host speaker's fallbacks, where the host has no speaker input device: the bell of the
// controlling terminal, once per tone and never into standard output; else silence.

#include <glob.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/pty_session.h"

namespace {

using host_test::PtySession;
using host_test::Terminal;

bool host_has_input_devices()
{
    glob_t found{};
    bool any = glob("/dev/input/event*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    return any;
}

bool exited_with(std::optional<int> status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class SpeakerFallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (host_has_input_devices())
            GTEST_SKIP() << "this host has input devices; one may sound tones";
    }
};

TEST_F(SpeakerFallback, BellRingsOnTheControllingTerminalOncePerTone)
{
    PtySession session({{SPEAKER_PROBE}, Terminal::controlling, {}});
    ASSERT_TRUE(session.started());
    EXPECT_EQ(session.output_to_end(), "done\n");
    EXPECT_TRUE(exited_with(session.wait(), 0));
    EXPECT_EQ(session.terminal_output(), "\a\a");
}

TEST_F(SpeakerFallback, SilentWithoutATerminal)
{
    PtySession session({{SPEAKER_PROBE}, Terminal::none, {}});
    ASSERT_TRUE(session.started());
    EXPECT_EQ(session.output_to_end(), "done\n");
    EXPECT_TRUE(exited_with(session.wait(), 0));
    EXPECT_EQ(session.terminal_output(), "");
}

}  // namespace
