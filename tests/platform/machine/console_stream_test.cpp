// Standard output on the machine's console: text-mode line feeds, buffering by console kind,
// and write failures visible through ferror.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine/console_stream.h"
#include "platform/sim/sim_machine.h"

namespace {

// What the console saw while stdout was attached; the checks run after it is detached, so
// that the test's own output is not part of it.
struct ConsoleRun {
    std::string text_before_flush;
    std::vector<size_t> writes_before_flush;
    std::string text;
    std::vector<size_t> writes;
    bool error = false;
};

template <typename Body>
ConsoleRun run_on_console(bool is_screen, bool failing, Body body)
{
    pc::sim::SimMachine sim;
    sim.console().set_screen(is_screen);
    sim.console().set_failing(failing);
    pc::attach_stdout_to_machine();
    body();
    ConsoleRun run{sim.console().text(), sim.console().write_sizes(), {}, {}, false};
    std::fflush(stdout);
    run.error = std::ferror(stdout);
    pc::detach_stdout_from_machine();
    run.text = sim.console().text();
    run.writes = sim.console().write_sizes();
    return run;
}

TEST(ConsoleStream, LineFeedsGoOutAsCarriageReturnLineFeed)
{
    const ConsoleRun run = run_on_console(true, false, [] {
        std::printf("one\ntwo%c", '\n');
        std::fputs("\r\n", stdout);
    });
    EXPECT_EQ(run.text, "one\r\ntwo\r\n\r\r\n");
}

TEST(ConsoleStream, ScreenIsUnbuffered)
{
    const ConsoleRun run = run_on_console(true, false, [] { std::printf("abc"); });
    EXPECT_EQ(run.text_before_flush, "abc");
}

TEST(ConsoleStream, FileOrPipeIsWrittenInBlocksOf512)
{
    const ConsoleRun run = run_on_console(false, false, [] {
        for (int i = 0; i < 1100; ++i)
            std::putchar('x');
    });
    EXPECT_EQ(run.writes_before_flush, (std::vector<size_t>{512, 512}));
    EXPECT_EQ(run.writes, (std::vector<size_t>{512, 512, 76}));
    EXPECT_EQ(run.text, std::string(1100, 'x'));
}

TEST(ConsoleStream, FailedConsoleWriteShowsAsStreamError)
{
    const ConsoleRun run = run_on_console(true, true, [] { std::printf("lost"); });
    EXPECT_TRUE(run.error);
    EXPECT_EQ(run.text, "");
}

}  // namespace
