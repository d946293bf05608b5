// Reads keys through the host keyboard, as a program on the host machine does, and prints
// each DOS key code as a decimal number on a line of its own.
//
//   keyboard_probe [--until-end] [--hold] [--linger] [--output-break]
//
// The keys are read through a host machine (the keyboard, the host clock, the break-request
// pipe as a wake-up descriptor), as DOS direct input does; with --until-end straight from the
// keyboard, which alone tells that the input has ended (printing "end" then). It prints
// "ready" once the keyboard is set up, and ends after the Esc key (27) with status 0 through
// exit(), as the programs do. --hold waits until a key has been typed and a break requested
// before the first look at the keyboard. --linger goes on polling the keyboard for a while
// after the Esc, as a program closing its port, leaving "unflushed" in standard output's
// buffer. --output-break reports the output gone, twice, before the first look.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "platform/host/process/break_requests.h"
#include "platform/host/process/exit_guard.h"
#include "platform/host/process/host_clock.h"
#include "platform/host/terminal/terminal_parts.h"
#include "platform/machine/machine.h"

namespace {

struct Options {
    bool until_end = false;
    bool hold = false;
    bool linger = false;
    bool output_break = false;
};

Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        options.until_end |= std::strcmp(argv[i], "--until-end") == 0;
        options.hold |= std::strcmp(argv[i], "--hold") == 0;
        options.linger |= std::strcmp(argv[i], "--linger") == 0;
        options.output_break |= std::strcmp(argv[i], "--output-break") == 0;
    }
    return options;
}

void print_line(const char *text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void wait_readable(int fd)
{
    pollfd watch{fd, POLLIN, 0};
    while (poll(&watch, 1, -1) < 0) {
    }
}

class NullConsole final : public pc::Console {
public:
    bool is_screen() const override { return false; }
    bool write(std::span<const uint8_t>) override { return true; }
};

class NullSpeaker final : public pc::Speaker {
public:
    void start_tone(unsigned) override {}
    void stop_tone() override {}
};

void print_code(int code)
{
    std::printf("%d\n", code);
    std::fflush(stdout);
}

[[noreturn]] void linger(pc::Machine &machine)
{
    print_line("closing");
    std::printf("unflushed\n");  // left in the buffer: exit() writes it, _exit() does not
    const pc::Nanos end = machine.now() + std::chrono::seconds(5);
    while (machine.now() < end) {
        machine.key_waiting();
        machine.wait(std::chrono::milliseconds(10));
    }
    std::exit(0);
}

[[noreturn]] void read_through_machine(pc::Keyboard &keyboard, pc::Clock &clock,
                                       const Options &options)
{
    static NullConsole console;
    static NullSpeaker speaker;
    static pc::Machine machine{pc::MachineParts{clock, keyboard, console, speaker}};
    if (pc::host::break_wake_fd() >= 0)
        machine.add_wake_fd(pc::host::break_wake_fd());
    for (;;) {
        int code = machine.read_key();
        print_code(code);
        if (code == 27 && options.linger)
            linger(machine);
        if (code == 27)
            std::exit(0);
    }
}

// Until the keyboard has no key and nothing to wait on: the end of its input.
void read_to_end(pc::Keyboard &keyboard, pc::Clock &clock)
{
    for (;;) {
        while (keyboard.key_waiting(clock.now()))
            print_code(keyboard.read_key(clock.now()));
        pc::WaitHint hint = keyboard.wait_hint(clock.now());
        if (hint.fd < 0 && hint.deadline == pc::never)
            return;
        std::vector<pc::IdleWatch> watch = {{hint.fd}, {pc::host::break_wake_fd()}};
        if (clock.idle_until(hint.deadline, watch))
            keyboard.after_idle_wait(watch.front().readable, clock.now());
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options options = parse(argc, argv);
    pc::host::install_break_requests();
    pc::host::install_fatal_signal_restore();
    std::atexit(pc::host::restore_all);
    static std::unique_ptr<pc::Keyboard> keyboard = pc::host::make_keyboard();
    static pc::host::HostClock clock;
    print_line("ready");
    if (options.output_break) {
        pc::host::request_break_from_output();
        pc::host::request_break_from_output();
    }
    if (options.hold) {
        wait_readable(STDIN_FILENO);
        wait_readable(pc::host::break_wake_fd());
    }
    if (!options.until_end)
        read_through_machine(*keyboard, clock, options);
    read_to_end(*keyboard, clock);
    print_line("end");
    return 0;
}
