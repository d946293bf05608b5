// When the keyboard on standard input looks at its descriptor: a program polling in a loop
// looks now and then, a wait that found the descriptor readable makes the next poll look at
// once, and one that found it empty counts as a look that found nothing. The times are the
// machine's, given to each call, so nothing here waits.

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/host/terminal/terminal_parts.h"

namespace {

using namespace std::chrono_literals;

// Standard input is a pipe the test writes keys into, for the test's lifetime.
class KeyboardOnPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(m_pipe), 0);
        m_saved_stdin = dup(STDIN_FILENO);
        ASSERT_GE(m_saved_stdin, 0);
        ASSERT_EQ(dup2(m_pipe[0], STDIN_FILENO), STDIN_FILENO);
        m_keyboard = pc::host::make_keyboard();
    }

    void TearDown() override
    {
        m_keyboard.reset();
        dup2(m_saved_stdin, STDIN_FILENO);
        close(m_saved_stdin);
        close(m_pipe[0]);
        if (m_pipe[1] >= 0)
            close(m_pipe[1]);
    }

    void type(char key) { ASSERT_EQ(write(m_pipe[1], &key, 1), 1); }
    void end_input()
    {
        close(m_pipe[1]);
        m_pipe[1] = -1;
    }

    std::unique_ptr<pc::Keyboard> m_keyboard;
    const pc::Nanos t0 = 100s;

private:
    int m_pipe[2]{-1, -1};
    int m_saved_stdin = -1;
};

TEST_F(KeyboardOnPipe, AKeyTypedAfterAnEmptyLookIsSeenAtTheNextLookNotAtEveryPoll)
{
    EXPECT_FALSE(m_keyboard->key_waiting(t0));
    type('a');
    EXPECT_FALSE(m_keyboard->key_waiting(t0 + 1ms)) << "polls between looks cost nothing";
    EXPECT_TRUE(m_keyboard->key_waiting(t0 + pc::empty_look_interval));
    EXPECT_EQ(m_keyboard->read_key(t0 + pc::empty_look_interval), 'a');
}

TEST_F(KeyboardOnPipe, AWaitThatFoundTheKeyboardReadableIsFollowedByALookAtOnce)
{
    EXPECT_FALSE(m_keyboard->key_waiting(t0));
    type('b');
    m_keyboard->after_idle_wait(true, t0 + 1ms);
    EXPECT_TRUE(m_keyboard->key_waiting(t0 + 1ms));
    EXPECT_EQ(m_keyboard->read_key(t0 + 1ms), 'b');
}

TEST_F(KeyboardOnPipe, AWaitThatFoundKeysOffersNoDescriptorUntilALookHasReadThem)
{
    EXPECT_GE(m_keyboard->wait_hint(t0).fd, 0);
    type('e');
    m_keyboard->after_idle_wait(true, t0 + 1ms);
    EXPECT_LT(m_keyboard->wait_hint(t0 + 1ms).fd, 0) << "a wait on it would end at once";
    EXPECT_EQ(m_keyboard->read_key(t0 + 1ms), 'e');
    EXPECT_GE(m_keyboard->wait_hint(t0 + 1ms).fd, 0);
}

TEST_F(KeyboardOnPipe, AWaitThatFoundTheKeyboardEmptyCountsAsALook)
{
    m_keyboard->after_idle_wait(false, t0);
    type('c');  // came after the wait
    EXPECT_FALSE(m_keyboard->key_waiting(t0 + 1ms));
    EXPECT_FALSE(m_keyboard->key_waiting(t0 + pc::empty_look_interval - 1ms));
    EXPECT_TRUE(m_keyboard->key_waiting(t0 + pc::empty_look_interval));
    EXPECT_EQ(m_keyboard->read_key(t0 + pc::empty_look_interval), 'c');
}

TEST_F(KeyboardOnPipe, AWaitThatFoundTheEndOfInputLeavesNothingToWaitOn)
{
    type('d');
    end_input();
    m_keyboard->after_idle_wait(true, t0);
    EXPECT_TRUE(m_keyboard->key_waiting(t0));
    EXPECT_EQ(m_keyboard->read_key(t0), 'd');
    m_keyboard->after_idle_wait(true, t0 + 1ms);
    EXPECT_FALSE(m_keyboard->key_waiting(t0 + 1ms));
    EXPECT_LT(m_keyboard->wait_hint(t0 + 1ms).fd, 0) << "an idle machine must not spin on it";
}

}  // namespace
