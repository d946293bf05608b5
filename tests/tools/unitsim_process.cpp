/*
 * Runs the unitsim program as a child process for the tests and gives them the other end of its
 * line. The constructor starts the child with its standard output on a pipe; read_more takes text
 * from that pipe and splits it into lines, and wait_for_line and finish drive it against a
 * deadline. printed and output look just at lines already read, so they are complete only once
 * finish has read to the end. The free functions open, write and read the terminal end, and
 * TempDir holds files for a test's duration.
 */
#include "unitsim_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace unitsim {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative: poll takes a negative timeout as "wait for ever", so a deadline already passed
// must give 0.
int milliseconds_left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// Changes this process's own environment, which the child gets through environ; it therefore has
// to run before posix_spawn.
void keep_off_real_ports()
{
    for (const char *name : {"COM1", "COM2", "COM3", "COM4"})
        ::setenv(name, "none", 1);
}

}  // namespace

UnitsimProcess::UnitsimProcess(const std::vector<std::string> &arguments)
{
    keep_off_real_ports();
    int pipe_ends[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on its
    // standard output lacks the flag and stays open.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_output = pc::Fd(pipe_ends[0]);
    // Closed when the constructor returns. If the test kept a write end open, the pipe would never
    // reach its end and finish would wait out its timeout.
    pc::Fd write_end(pipe_ends[1]);

    std::vector<std::string> words{UNITSIM_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        throw std::runtime_error("cannot prepare the start");
    // The spawn functions return the error number and do not report through errno, so the result
    // itself is tested.
    int failed = posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    if (failed == 0)
        failed = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start unitsim");
}

UnitsimProcess::~UnitsimProcess()
{
    // A reaped pid may already belong to another process, and kill with -1 would signal every
    // process it is allowed to.
    if (m_reaped || m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Does one wait and one read. Whole lines move to m_lines without their newline and an unfinished
// tail stays in m_pending: "ab\ncd" adds "ab" and keeps "cd". False means timeout, error or end of
// output.
bool UnitsimProcess::read_more(Clock::time_point deadline)
{
    pollfd watched{m_output.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, milliseconds_left(deadline));
    if (ready <= 0)
        return false;
    char buffer[512];
    const ssize_t count = ::read(m_output.get(), buffer, sizeof buffer);
    if (count <= 0)
        return false;
    m_pending.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t end; (end = m_pending.find('\n')) != std::string::npos;
         m_pending.erase(0, end + 1))
        m_lines.push_back(m_pending.substr(0, end));
    return true;
}

// m_seen moves past lines that did not match as well as the one returned, so a later call cannot
// find them again. Lines already read are tried before any waiting.
std::optional<std::string> UnitsimProcess::wait_for_line(const std::string &prefix,
                                                         milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (; m_seen < m_lines.size(); ++m_seen)
            if (m_lines[m_seen].rfind(prefix, 0) == 0)
                return m_lines[m_seen++];
        if (!read_more(deadline))
            return std::nullopt;
    }
}

std::string UnitsimProcess::line_path()
{
    const auto line = wait_for_line("line: ");
    return line ? line->substr(6) : std::string();
}

int UnitsimProcess::finish(milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // The output is drained first, since a child blocked on a full pipe would never exit.
    while (read_more(deadline)) {
    }
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_reaped = true;
            // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9,
            // gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

void UnitsimProcess::send_signal(int signal_number) const { ::kill(m_pid, signal_number); }

bool UnitsimProcess::printed(const std::string &line) const
{
    for (const std::string &printed_line : m_lines)
        if (printed_line == line)
            return true;
    return false;
}

std::string UnitsimProcess::output() const
{
    std::string text;
    for (const std::string &line : m_lines)
        text += line + "\n";
    return text;
}

pc::Fd open_program_end(const std::string &path, speed_t speed)
{
    pc::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY));
    if (!fd.valid())
        throw std::runtime_error("cannot open " + path);
    termios settings{};
    if (::tcgetattr(fd.get(), &settings) != 0)
        throw std::runtime_error("not a terminal: " + path);
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    // The size bits are a field, so they are cleared before CS8 is set. CLOCAL ignores modem lines
    // and CREAD turns the receiver on.
    settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CLOCAL | CREAD;
    if (::tcsetattr(fd.get(), TCSANOW, &settings) != 0)
        throw std::runtime_error("cannot set up " + path);
    return fd;
}

// A write may take fewer bytes than offered, so the rest is offered again from where it stopped.
void write_bytes(int fd, const std::vector<std::uint8_t> &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(count);
    }
}

std::vector<std::uint8_t> read_bytes(int fd, std::size_t count, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < count) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, milliseconds_left(deadline)) <= 0)
            break;
        std::uint8_t buffer[512];
        // Asks for no more than is still missing, so that later bytes stay in the line for the
        // next call.
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place, so the string holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "unitsim-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary directory");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // Taking an error code keeps remove_all from throwing file system errors out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace unitsim
