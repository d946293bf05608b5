// run_program(): a DOS program on a fresh simulated machine in a child process, its record
// sent back through a pipe.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/machine/console_stream.h"
#include "platform/machine/program_start.h"
#include "platform/posix/fd.h"
#include "platform/posix/system_call.h"
#include "platform/sim/sim_machine.h"

namespace pc::sim {

namespace {

constexpr uint32_t record_magic = 0x53494D52;  // marks a complete record

// --- The record on the wire: fixed-size values and vectors of trivially copyable records ---

class RecordWriter {
public:
    template <typename T>
    void put(const T &value)
    {
        // The raw bytes go out in this process's own layout; the reader is the same program on the
        // other side of fork(), so sizes and byte order agree.
        static_assert(std::is_trivially_copyable_v<T>);
        m_bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
    }
    template <typename T>
    void put_all(const std::vector<T> &values)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        // The count is written for an empty vector too, so get_all() finds one in every place:
        // three 4-byte values take 8 + 12 bytes.
        put(static_cast<uint64_t>(values.size()));
        if (!values.empty())
            m_bytes.append(reinterpret_cast<const char *>(values.data()),
                           values.size() * sizeof(T));
    }
    void put_text(const std::string &text)
    {
        put(static_cast<uint64_t>(text.size()));
        m_bytes.append(text);
    }
    const std::string &bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

// Walks the record in the order it was written. Each get checks what is left before it copies, so
// a record cut short gives false instead of a read past its end. Only a reference is kept: the
// string must outlive the reader.
class RecordReader {
public:
    explicit RecordReader(const std::string &bytes) : m_bytes(bytes) {}
    template <typename T>
    bool get(T &value)
    {
        if (m_bytes.size() - m_position < sizeof value)
            return false;
        // Copied rather than read through a cast pointer, because a value can start at any offset,
        // such as right after a text of 5 bytes.
        std::memcpy(&value, m_bytes.data() + m_position, sizeof value);
        m_position += sizeof value;
        return true;
    }
    template <typename T>
    bool get_all(std::vector<T> &values)
    {
        uint64_t count = 0;
        // Dividing avoids an overflow of count * sizeof(T): with 20 bytes left and 8-byte
        // elements, a count of 2 passes and 3 is refused before resize() allocates anything.
        if (!get(count) || count > (m_bytes.size() - m_position) / sizeof(T))
            return false;
        values.resize(count);
        if (count > 0)
            std::memcpy(values.data(), m_bytes.data() + m_position, count * sizeof(T));
        m_position += count * sizeof(T);
        return true;
    }
    bool get_text(std::string &text)
    {
        uint64_t size = 0;
        if (!get(size) || size > m_bytes.size() - m_position)
            return false;
        text.assign(m_bytes, m_position, size);
        m_position += size;
        return true;
    }

private:
    const std::string &m_bytes;
    size_t m_position = 0;
};

// decode() must read the same fields in the same order. put() writes as many bytes as its
// argument's type has, so a type changed here or in ProgramRun has to change on the other side
// too.
std::string encode(SimMachine &sim, RunEnd end, int status)
{
    RecordWriter writer;
    writer.put(end);
    writer.put(status);
    writer.put_text(sim.console().text());
    writer.put_all(sim.speaker().tones());
    for (int index = 0; index < 4; ++index) {
        // A missing line is written as three empty vectors: the layout stays the same whichever
        // lines are attached, and line() would abort for one that is not.
        const bool present = sim.has_line(index);
        writer.put_all(present ? sim.line(index).sent() : std::vector<SentByte>{});
        writer.put_all(present ? sim.line(index).configurations() : std::vector<ConfigureRecord>{});
        writer.put_all(present ? sim.line(index).modem_outputs()
                               : std::vector<ModemOutputsRecord>{});
    }
    writer.put_all(sim.io().accesses());
    writer.put(sim.clock().now());
    writer.put(record_magic);
    return writer.bytes();
}

// A false return may leave `run` partly filled, so the caller must discard it.
bool decode(const std::string &bytes, ProgramRun &run)
{
    RecordReader reader(bytes);
    if (!reader.get(run.end) || !reader.get(run.status) || !reader.get_text(run.console) ||
        !reader.get_all(run.tones))
        return false;
    for (size_t index = 0; index < 4; ++index) {
        if (!reader.get_all(run.sent[index]) || !reader.get_all(run.configurations[index]) ||
            !reader.get_all(run.modem_outputs[index]))
            return false;
    }
    uint32_t magic = 0;
    return reader.get_all(run.io) && reader.get(run.end_time) && reader.get(magic) &&
           magic == record_magic;
}

// --- The child ----------------------------------------------------------------------------

struct ChildState {
    SimMachine *sim = nullptr;
    Fd report;  // the pipe's end the record goes to
    // Tells a return from the entry from a call of exit(); the exit handler sees both alike.
    bool returned = false;
};
ChildState g_child;

void write_all(int fd, const std::string &bytes)
{
    // A parent that is gone has nothing left to be told.
    (void)posix::write_all(fd, bytes.data(), bytes.size());
}

// Ends with _exit(), which skips the remaining exit handlers and destructors. The record carries
// the full status, while the process's own keeps only the low byte: 258 ends as 2.
[[noreturn]] void report_and_end(RunEnd end, int status)
{
    // Text still buffered in stdout must reach the console before encode() copies it.
    std::fflush(stdout);
    write_all(g_child.report.get(), encode(*g_child.sim, end, status));
    g_child.report.reset();
    ::_exit(end == RunEnd::hung ? 0 : (status & 0xFF));
}

// Runs for exit() from the program and for the return from its entry alike.
void on_program_exit(int status, void *)
{
    end_program_run(g_child.sim->machine());
    report_and_end(g_child.returned ? RunEnd::returned : RunEnd::exited, status);
}

[[noreturn]] void run_child(Fd report, ProgramEntry entry, std::vector<std::string> &args,
                            const std::function<void(SimMachine &)> &setup, RunLimits limits)
{
    ::alarm(static_cast<unsigned>(limits.real_seconds));
    g_child.report = std::move(report);
    g_child.sim = new SimMachine;  // lives to the end of the process, as the host machine does
    g_child.sim->clock().set_time_limit(limits.virtual_time);
    // The handler runs inside the clock call that found the hang and does not return, so the
    // clock's own abort() is not reached.
    g_child.sim->clock().set_hang_handler([] { report_and_end(RunEnd::hung, -1); });
    if (setup)
        setup(*g_child.sim);
    // on_exit() passes the status to its handler, which atexit() does not. Handlers run last
    // registered first, so those the program adds later run before the record is taken.
    if (::on_exit(on_program_exit, nullptr) != 0)
        ::_exit(127);
    attach_stdout_to_machine();

    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    std::vector<char *> dos_argv = dos_arguments(static_cast<int>(argv.size()), argv.data());
    const int status = entry(static_cast<int>(dos_argv.size()) - 1, dos_argv.data());
    g_child.returned = true;
    std::exit(status);
}

// --- The parent ---------------------------------------------------------------------------

struct Pipe {
    Fd read_end;
    Fd write_end;
};

std::optional<Pipe> open_pipe()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    return Pipe{.read_end = Fd(fds[0]), .write_end = Fd(fds[1])};
}

std::string read_to_end(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got =
            posix::retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        // A read error ends the loop just as the end of the pipe does; decode() then refuses bytes
        // that fall short.
        if (got <= 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

int wait_for(pid_t child)
{
    int wait_status = 0;
    if (posix::retry_on_eintr([&] { return ::waitpid(child, &wait_status, 0); }) < 0)
        return -1;
    return wait_status;
}

// Signal 0 means that no signal ended the child: the pipe or fork() failed, or the child ended
// without a full record. That counts as crashed too.
ProgramRun failed_run(int signal)
{
    ProgramRun run;
    run.signal = signal;
    run.end = signal == SIGALRM ? RunEnd::timed_out : RunEnd::crashed;
    return run;
}

}  // namespace

ProgramRun run_program(ProgramEntry entry, std::vector<std::string> args,
                       std::function<void(SimMachine &)> setup, RunLimits limits)
{
    std::optional<Pipe> pipe = open_pipe();
    if (!pipe) {
        std::perror("run_program: pipe");
        return failed_run(0);
    }
    std::fflush(nullptr);  // nothing buffered here may be written twice
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("run_program: fork");
        return failed_run(0);
    }
    if (child == 0) {
        pipe->read_end.reset();
        run_child(std::move(pipe->write_end), entry, args, setup, limits);
    }
    // While the parent held a write end of its own, read() would never report the end of the pipe.
    pipe->write_end.reset();
    const std::string record = read_to_end(pipe->read_end.get());
    pipe->read_end.reset();
    // Waiting comes after reading: a record larger than the pipe's buffer blocks the child until
    // it is read, so the other order could wait for ever.
    const int wait_status = wait_for(child);

    ProgramRun run;
    // A complete record wins over the wait status, which matters only without one; a death by
    // SIGALRM then becomes timed_out.
    if (decode(record, run))
        return run;
    return failed_run(WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
}

}  // namespace pc::sim
