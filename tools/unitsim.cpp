// unitsim: the far end of a serial line. In load mode it plays the processor unit that takes a
// load frame; in device mode the device that talks to a receiving terminal.

#include <cstdio>

#include "tools/line.h"
#include "tools/modes.h"
#include "tools/options.h"
#include "tools/report.h"
#include "tools/waiting.h"

namespace {

using namespace unitsim;

// Opens the chosen line and reports its name; errors go back to run(), which prints them.
pc::Result<Line> open_line(const Options &options)
{
    switch (options.line) {
    case LineChoice::serial: {
        auto line = Line::open_serial(options.serial_path, options.baud.value_or(default_baud));
        if (line.ok())
            report("line: " + line.value().name());
        return line;
    }
    case LineChoice::tcp: {
        auto listener = TcpListener::open(options.tcp_port);
        if (!listener.ok())
            return pc::Failure{listener.error()};
        // Reported before accept_line(), so whoever is to connect can read the name first.
        report("line: " + listener.value().name());
        return listener.value().accept_line();
    }
    // The pty is opened below the switch, which gives the function a return on every path.
    case LineChoice::pty: break;
    }
    auto line = Line::open_pty();
    if (line.ok())
        report("line: " + line.value().name());
    return line;
}

int run(const Options &options)
{
    // Comes before any line is opened, because wait_for() needs the signal mask stored here and a
    // stop request should set the flag rather than end the process.
    if (!install_stop_signals()) {
        complain(pc::system_failure("cannot set up the signal handlers").text);
        return 1;
    }
    auto line = open_line(options);
    if (!line.ok()) {
        complain(line.error());
        return 1;
    }
    // A pty is left out here; load mode reports its settings when the first data comes.
    if (line.value().kind() == LineKind::serial)
        report_line_settings(line.value());
    return options.mode == Mode::load ? run_unit(options, line.value())
                                      : run_device(options, line.value());
}

}  // namespace

// Exit status: 2 for a bad command line, 0 for help, otherwise what run() returns.
int main(int argc, char *argv[])
{
    const ParsedCommandLine parsed = parse_command_line(argc, argv);
    switch (parsed.outcome) {
    case ParseOutcome::help: std::fputs(usage_text(), stdout); return 0;
    case ParseOutcome::error:
        complain(parsed.error);
        std::fputs("try 'unitsim --help'\n", stderr);
        return 2;
    case ParseOutcome::run: break;
    }
    return run(parsed.options);
}
