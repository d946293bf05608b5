// The real tolvex program: command lines, input checks and their exact console output, run
// with every COM port set to none and standard output a pipe (the program's bytes, as
// SERIAL_SCREEN=cp866 gives them, or the screen's log) or a pseudo-terminal.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "common/status.h"
#include "support/dos_text.h"
#include "support/pty_pair.h"
#include "support/read_all.h"
#include "tolvex/tolvex.h"

// POSIX leaves it to the program to declare environ.
extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int max_wait_ms = 20000;  // a hung program fails the test instead of stalling it

struct ProgramRun {
    std::string output;
    int status = -1;  // the exit status; -1 when the program did not exit normally
};

using test_support::dos_text;

// The test's environment without any COMn of its own, every port set to none, and `extra`.
std::vector<std::string> program_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        const std::string variable(*entry);
        if (variable.rfind("COM", 0) != 0 && variable.rfind("LC_ALL=", 0) != 0 &&
            variable.rfind("SERIAL_SCREEN=", 0) != 0)
            env.push_back(variable);
    }
    for (const char *port : {"COM1=none", "COM2=none", "COM3=none", "COM4=none"})
        env.emplace_back(port);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers stay good only while `strings` is alive and unchanged, so the caller keeps the
// vector until the program has been started. The closing null ends the list for posix_spawn.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (auto &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Starts tolvex with `arguments`, its standard output on `child_stdout`, reads its output
// from `read_fd` and waits for its end.
ProgramRun run_tolvex(const std::vector<std::string> &arguments, int child_stdout, int read_fd,
                      const std::vector<std::string> &extra_env = {})
{
    // The path of the binary stands in as argv[0]; the arguments under test follow it.
    std::vector<std::string> argv_strings{TOLVEX_BINARY};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_strings = program_environment(extra_env);
    std::vector<char *> argv = pointers(argv_strings);
    std::vector<char *> envp = pointers(env_strings);

    // The actions run in the child in the order they are added. dup2 gives the child a standard
    // output without the close-on-exec flag, while the descriptors it came from close at the exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, child_stdout, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, read_fd);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, TOLVEX_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before reading starts, or the pipe would never
    // report its end. This function closes both descriptors it is given, also when the start
    // fails.
    close(child_stdout);
    ProgramRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << TOLVEX_BINARY;
        close(read_fd);
        return run;
    }
    bool timed_out = false;
    // Output is read before waiting for the exit: a program blocked on a full pipe would never end
    // if the wait came first.
    run.output = test_support::read_until_closed(read_fd, max_wait_ms, &timed_out);
    EXPECT_FALSE(timed_out) << "no end of output";
    close(read_fd);
    int wait_status = 0;
    // A signal may interrupt the wait, which is then taken up again.
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by a signal keeps the status -1, which matches none of the expected
    // statuses.
    if (WIFEXITED(wait_status))
        run.status = WEXITSTATUS(wait_status);
    return run;
}

// The program's own bytes unless `environment` asks for another form of the screen.
ProgramRun run_on_pipe(const std::vector<std::string> &arguments,
                       const std::vector<std::string> &environment = {"SERIAL_SCREEN=cp866"})
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    return run_tolvex(arguments, fds[1], fds[0], environment);
}

// Standard output a pseudo-terminal in raw mode, so the bytes arrive as the program sent them.
ProgramRun run_on_terminal(const std::vector<std::string> &arguments, const std::string &locale)
{
    const auto [master, slave] = test_support::open_raw_pty_pair();
    if (slave < 0)
        return {};
    return run_tolvex(arguments, slave, master, {"LC_ALL=" + locale});
}

std::string usage_text()
{
    return dos_text("\n\n"
                    "Формат командной строки - \n\n"
                    "  tolvex.exe fileName\n"
                    "   где\n"
                    "     fileName - название файла для передачи в\n"
                    "                процессорный блок через RS232\n"
                    "\n");
}

// Gives each test a fresh folder for its input files and removes it with its contents afterwards.
class TolvexProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tolvex-test-XXXXXX").string();
        // mkdtemp writes the name it chose over the X's in pattern, so m_dir can be set only after
        // the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Creates a file of exactly `size` bytes and returns its full path. The stream closes on
    // return, so the content is written out before the caller starts the program.
    std::string file_of(const std::string &name, size_t size)
    {
        const fs::path path = m_dir / name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 13 + 1));
        return path.string();
    }
    std::string path_of(const std::string &name) const { return (m_dir / name).string(); }

    fs::path m_dir;
};

struct ProgramCase {
    const char *name;
    std::vector<std::string> arguments;
    std::string expected_output;
    int expected_status;
};

// Runs the cases one after another on a pipe and names the case in a failure, so one bad case does
// not hide the rest.
void expect_runs(const std::vector<ProgramCase> &cases)
{
    for (const auto &c : cases) {
        const ProgramRun run = run_on_pipe(c.arguments);
        EXPECT_EQ(run.output, c.expected_output) << c.name;
        EXPECT_EQ(run.status, c.expected_status) << c.name;
    }
}

TEST_F(TolvexProgram, BadCommandLineGivesUsageAndStatus7)
{
    // A file the program would accept, so that in the two-argument case only the count can be the
    // ground for refusal.
    const std::string image = file_of("image.bin", 1);
    expect_runs({
        {"no argument", {}, usage_text(), STATUS_USAGE},
        {"two arguments", {image, image}, usage_text(), STATUS_USAGE},
        {"an empty argument is no argument", {""}, usage_text(), STATUS_USAGE},
        {"a name longer than any host path",
         {std::string(fNameSize, 'n')},
         usage_text(),
         STATUS_USAGE},
    });
}

// With every port set to none, an accepted file goes on to the transmission and finds no COM1,
// on a machine without any serial port.
TEST_F(TolvexProgram, AcceptedFileGoesOnToThePort)
{
    // Reaching the port message shows that the name and size checks were passed. An empty argument
    // beside a name does not count, so that pair is accepted, whereas two real names give the
    // usage text.
    const std::string no_port = dos_text("\nНе могу открыть последовательный порт - 0\n");
    expect_runs({
        {"one byte", {file_of("one.bin", 1)}, no_port, STATUS_NO_PORTS},
        {"the largest image, 55288 bytes", {file_of("limit.bin", 55288)}, no_port, STATUS_NO_PORTS},
        {"an empty argument beside the name is dropped",
         {"", file_of("two.bin", 2)},
         no_port,
         STATUS_NO_PORTS},
        {"a name with blanks is one argument",
         {file_of("with blanks.bin", 3)},
         no_port,
         STATUS_NO_PORTS},
    });
}

TEST_F(TolvexProgram, RefusedFileGivesItsMessageAndItsStatus)
{
    const std::string missing = path_of("missing.bin");
    const std::string blanks = path_of("no such file.bin");
    const std::string folder = path_of("folder");
    // Linux lets a directory be opened for reading, yet the program still has to answer with the
    // open error.
    fs::create_directory(folder);
    // As long as a name may be: the open fails, and the message shows the whole name.
    const std::string longest =
        m_dir.string() + "/" + std::string(fNameSize - 2 - m_dir.string().size(), 'n');
    // One byte more than the 55288 that the test above sees accepted; the two cases pin the limit
    // from both sides.
    const std::string over = file_of("over.bin", 55289);
    const std::string empty = file_of("empty.bin", 0);
    expect_runs({
        {"missing file",
         {missing},
         dos_text("Ошибка открытия файла " + missing + "\n"),
         STATUS_FILE_FAILED},
        {"name with blanks reaches the open unchanged",
         {blanks},
         dos_text("Ошибка открытия файла " + blanks + "\n"),
         STATUS_FILE_FAILED},
        {"a directory is no file",
         {folder},
         dos_text("Ошибка открытия файла " + folder + "\n"),
         STATUS_FILE_FAILED},
        {"longest name",
         {longest},
         dos_text("Ошибка открытия файла " + longest + "\n"),
         STATUS_FILE_FAILED},
        {"one byte over the window", {over}, dos_text("Файл слишком большой!\n"), STATUS_FILE_SIZE},
        {"an empty file", {empty}, dos_text("Файл пустой!\n"), STATUS_FILE_SIZE},
    });
}

TEST_F(TolvexProgram, LengthBeyond32BitsIsTooBigNotWrapped)
{
    // Cut to 32 bits, a length of 4 GiB + 1 would become 1 and pass for a valid one-byte file. The
    // expected refusal shows that the size is compared at full width.
    const std::string huge = path_of("huge.bin");
    const int fd = open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const int sized = ftruncate(fd, (off_t{1} << 32) + 1);  // sparse: reads as 4 GiB + 1
    // Closed before the result is looked at, so the descriptor is released on the skip path too.
    close(fd);
    if (sized != 0)
        GTEST_SKIP() << "no sparse files this large here";
    expect_runs(
        {{"4 GiB + 1 bytes", {huge}, dos_text("Файл слишком большой!\n"), STATUS_FILE_SIZE}});
}

TEST_F(TolvexProgram, ShortReadGivesReadError)
{
    // A kernel attribute file reports a length of a page and delivers a few bytes.
    const std::string attribute = "/sys/devices/system/cpu/online";
    std::error_code error;
    // With the error_code overload a file that is not there leads to the skip below instead of an
    // exception.
    const auto reported = fs::file_size(attribute, error);
    std::ifstream in(attribute, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    // The reported length must lie within the window, or the size check would answer first, and
    // must exceed the content, or the read would not fall short. With 4096 reported and 4 bytes
    // delivered, for example, the case runs.
    if (error || reported > 55288 || content.size() >= reported)
        GTEST_SKIP() << "no file here whose length says more than it holds";
    expect_runs({{"short read",
                  {attribute},
                  dos_text("Ошибка чтения файла " + attribute + "\n"),
                  STATUS_FILE_FAILED}});
}

// `expected` is plain UTF-8 or ASCII here, unlike the code page 866 output in ProgramCase.
struct ScreenCase {
    const char *name;
    std::vector<std::string> arguments;
    std::string locale;
    std::string expected;  // the bytes the terminal receives
};

TEST(TolvexOnTerminal, DrawsEveryByteAsThePcScreenDoes)
{
    // A name holding control bytes, an escape sequence and code page 866 letters.
    const std::string name = "\x01\x1B[31m\x80\xE0";
    const ScreenCase cases[] = {
        {"usage in UTF-8",
         {},
         "C.UTF-8",
         "\r\n\r\nФормат командной строки - \r\n\r\n  tolvex.exe fileName\r\n   где\r\n"
         "     fileName - название файла для передачи в\r\n"
         "                процессорный блок через RS232\r\n\r\n"},
        {"controls as glyphs in UTF-8", {name}, "C.UTF-8", "Ошибка открытия файла ☺←[31mАр\r\n"},
        {"ASCII transliterated", {name}, "C", "Oshibka otkry`tiya fajla o<[31mAr\r\n"},
    };
    for (const auto &c : cases) {
        const ProgramRun run = run_on_terminal(c.arguments, c.locale);
        EXPECT_EQ(run.output, c.expected) << c.name;
        EXPECT_EQ(run.output.find('\x1B'), std::string::npos) << c.name;
        EXPECT_EQ(run.status, c.arguments.empty() ? STATUS_USAGE : STATUS_FILE_FAILED) << c.name;
    }
}

// Through a pipe the screen is the same, with a line feed alone at each line's end.
TEST(TolvexOnPipe, DrawsEveryByteAsThePcScreenDoes)
{
    const std::string name = "\x01\x1B[31m\x80\xE0";
    const ScreenCase cases[] = {
        {"controls as glyphs in UTF-8", {name}, "C.UTF-8", "Ошибка открытия файла ☺←[31mАр\n"},
        {"ASCII transliterated", {name}, "C", "Oshibka otkry`tiya fajla o<[31mAr\n"},
    };
    for (const auto &c : cases) {
        const ProgramRun run = run_on_pipe(c.arguments, {"LC_ALL=" + c.locale});
        EXPECT_EQ(run.output, c.expected) << c.name;
        EXPECT_EQ(run.status, STATUS_FILE_FAILED) << c.name;
    }
}

}  // namespace
