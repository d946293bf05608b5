// The host's start-up: builds the virtual PC from the host's parts and runs the DOS program on
// it.
//
// The end of a run, in order. Standard output is a stream on the machine's console: the
// program's text reaches the terminal, file or pipe through the machine. glibc flushes such a
// stream only after every atexit handler has run, too late for a machine destroyed by then, so
// the machine is never destroyed: it lives until the process ends. Once it is installed, an
// atexit handler is registered that
//   1. flushes standard output through the still-living machine,
//   2. lets the UARTs send what they still hold, as a real UART goes on after the program, and
//   3. puts back everything registered with the exit guard (terminal modes, line settings).
// A return from dos_main (main returns, and exit() follows with its status) and an exit() from
// inside the program both pass through that handler, and the status stays the program's.
//
// With SERIAL_TRACE=FILE (or a trace=FILE line of the port file) the machine records its lines
// in FILE ("-": standard error). The machine writes the trace out at its end, on a break
// request and on a lost line. A signal that ends the program at once (a stuck program's later
// break request, Ctrl-\, a fatal signal) writes nothing more: its handler only puts the
// terminal and line settings back.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>

#include "platform/dos.h"
#include "platform/host/lines/serial_lines.h"
#include "platform/host/process/break_requests.h"
#include "platform/host/process/exit_guard.h"
#include "platform/host/process/host_clock.h"
#include "platform/host/process/report.h"
#include "platform/host/process/translate.h"
#include "platform/host/program_help.h"
#include "platform/host/terminal/terminal_parts.h"
#include "platform/machine/console_stream.h"
#include "platform/machine/machine.h"
#include "platform/machine/program_start.h"
#include "platform/program_about.h"
#include "platform/trace/trace_writer.h"

// dos.h names the program's entry dos_main; this file holds the process's own main.
#undef main

namespace {

// The PC's parts and the machine on them, declared in the order they must be built.
struct HostPc {
    pc::host::HostClock clock;
    std::unique_ptr<pc::Console> console = pc::host::make_console();
    std::unique_ptr<pc::Keyboard> keyboard = pc::host::make_keyboard();
    std::unique_ptr<pc::Speaker> speaker = pc::host::make_speaker();
    pc::Machine machine{pc::MachineParts{clock, *keyboard, *console, *speaker}, pc::host_timing};
    std::unique_ptr<pc::TraceWriter> trace;
};

// A port whose last bytes its line did not take before the end of the run: they are lost, and
// the program may have reported the load done.
constexpr const char *unsent_at_end_message =
    N_("%s: the line took nothing more at the end of the run; the last bytes sent are lost");

// Never deleted: see the order of the end above.
HostPc *g_host_pc = nullptr;

void end_of_run()
{
    for (int index : pc::end_program_run(g_host_pc->machine)) {
        pc::host::report(pc::host::tr(unsent_at_end_message, "COM" + std::to_string(index + 1)));
    }
    pc::host::restore_all();
}

void start_line_trace(HostPc &pc, const pc::host::PortTable &table)
{
    const auto path = pc::host::trace_file(table, std::getenv(pc::host::trace_variable));
    if (!path.ok()) {
        pc::host::report(path.error());
        return;
    }
    if (!path.value())
        return;
    const auto report = [](const std::string &message) { pc::host::report(message); };
    const pc::TraceTranslate translate = pc::host::tr;
    pc.trace =
        pc::open_trace(*path.value(), pc::TraceWriterParts{pc.clock, std::chrono::system_clock::now,
                                                           report, *path.value(), translate});
    if (!pc.trace)
        return;
    pc.machine.set_line_trace(pc.trace.get());
}

// A block of 32 KiB or more (a program's capture buffer, a directory stream's) gets pages of its
// own from the system when the heap's free end cannot hold it: they are zero already, so
// calloc() touches none of them and only the part the program fills becomes resident, where
// calloc() clears a block from the heap whole. The heap grows by what it needs, without the
// 128 KiB it adds by default, so that such a block seldom finds room at its free end.
constexpr int own_pages_from = 32 * 1024;
constexpr int heap_growth_pad = 0;

void attach_serial_lines(pc::Machine &machine, const pc::host::PortTable &table)
{
    auto openers = pc::host::serial_line_openers(table);
    for (int index = 0; index < static_cast<int>(openers.size()); ++index) {
        if (openers[index])
            machine.attach_com_port(index, std::move(openers[index]));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    mallopt(M_MMAP_THRESHOLD, own_pages_from);
    mallopt(M_TOP_PAD, heap_growth_pad);
    std::setlocale(LC_CTYPE, "");  // the terminal's encoding, for the screen's glyphs
    pc::host::open_message_catalogue();
    if (pc::host::answer_help_or_version(argc, argv))
        return EXIT_SUCCESS;
    // Ctrl-C, a closed terminal or output, a termination signal: an Esc for the program.
    if (!pc::host::install_break_requests())
        pc::host::report(pc::host::tr("break requests are not all handled"));
    pc::host::install_fatal_signal_restore();

    g_host_pc = new HostPc;
    const pc::host::PortTable ports = pc::host::read_port_table();
    start_line_trace(*g_host_pc, ports);
    attach_serial_lines(g_host_pc->machine, ports);
    if (pc::host::break_wake_fd() >= 0)
        g_host_pc->machine.add_wake_fd(pc::host::break_wake_fd());
    pc::install_machine(&g_host_pc->machine);
    if (std::atexit(end_of_run) != 0) {
        pc::host::report(pc::host::tr("cannot register the end of the run"));
        pc::host::restore_all();
        return PC_START_FAILED_STATUS;
    }
    pc::attach_stdout_to_machine();

    std::vector<char *> dos_argv = pc::dos_arguments(argc, argv);
    return dos_main(static_cast<int>(dos_argv.size()) - 1, dos_argv.data());
}
