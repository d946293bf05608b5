// The host console: the PC screen's glyphs rendered in the locale's encoding (their ASCII
// forms where it lacks them), standard output written whole, on a terminal as the program
// writes it and to a file or pipe a row at a time as the screen finally showed it, messages on
// the same terminal beside the program's row, and the bytes as written for SERIAL_SCREEN=cp866.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/process/break_requests.h"
#include "platform/host/process/exit_guard.h"
#include "platform/host/process/report.h"
#include "platform/host/terminal/screen_glyphs.h"
#include "platform/host/terminal/terminal_parts.h"
#include "support/dos_text.h"
#include "support/pty_pair.h"
#include "support/read_all.h"

namespace {

using test_support::cp866;
using test_support::read_until_closed;

using pc::host::ScreenRenderer;

std::string rendered(const ScreenRenderer &renderer, const std::string &bytes)
{
    std::string out;
    renderer.render({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()}, out);
    return out;
}

// Converts with the system's converter; empty when it fails.
std::string convert(const char *to, const char *from, const std::string &text)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    std::string out(text.size() * 4 + 8, '\0');
    char *in_ptr = const_cast<char *>(text.data());
    size_t in_left = text.size();
    char *out_ptr = out.data();
    size_t out_left = out.size();
    const size_t result = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    if (result == static_cast<size_t>(-1))
        return {};
    out.resize(out.size() - out_left);
    return out;
}

bool is_c1(unsigned char byte) { return byte >= 0x80 && byte <= 0x9F; }

struct RenderCase {
    uint8_t byte;
    const char *expected;
};

TEST(ScreenRenderer, DrawsCodePage866InUtf8)
{
    const ScreenRenderer renderer("UTF-8");
    const RenderCase cases[] = {
        {0x00, " "}, {0x01, "☺"},      {0x02, "☻"},  {0x09, "○"},  {0x0C, "♀"},  {0x1A, "→"},
        {0x1B, "←"}, {0x1F, "▼"},      {0x41, "A"},  {0x7F, "⌂"},  {0x80, "А"},  {0x9F, "Я"},
        {0xA0, "а"}, {0xAF, "п"},      {0xB0, "░"},  {0xB3, "│"},  {0xC9, "╔"},  {0xCD, "═"},
        {0xDB, "█"}, {0xDF, "▀"},      {0xE0, "р"},  {0xEF, "я"},  {0xF0, "Ё"},  {0xF1, "ё"},
        {0xFC, "№"}, {0xFF, "\u00A0"}, {0x07, "\a"}, {0x08, "\b"}, {0x0A, "\n"}, {0x0D, "\r"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(renderer.text(c.byte), c.expected) << "byte " << int(c.byte);
}

TEST(ScreenRenderer, AgreesWithTheSystemCodePage866OutsideTheControls)
{
    const ScreenRenderer renderer("UTF-8");
    for (int byte = 0x20; byte < 0x100; ++byte) {
        if (byte == 0x7F)
            continue;  // DEL: the PC shows a house, the code page a control
        const std::string one(1, static_cast<char>(byte));
        EXPECT_EQ(renderer.text(static_cast<uint8_t>(byte)), convert("UTF-8", "CP866", one))
            << "byte " << byte;
    }
}

// Every byte in every kind of terminal encoding: something printable, never a control (nor a
// single byte in the C1 range), and never the '?' of a glyph that could not be shown.
TEST(ScreenRenderer, EveryByteIsPrintableInEveryEncoding)
{
    for (const char *codeset : {"UTF-8", "KOI8-R", "CP1251", "ISO-8859-1", "ISO-8859-5",
                                "ANSI_X3.4-1968", "ISO-2022-JP", "NO-SUCH-ENCODING"}) {
        const ScreenRenderer renderer(codeset);
        for (int byte = 0; byte < 0x100; ++byte) {
            const auto value = static_cast<uint8_t>(byte);
            if (pc::host::is_screen_control(value))
                continue;
            const std::string_view text = renderer.text(value);
            ASSERT_FALSE(text.empty()) << codeset << " byte " << byte;
            for (unsigned char c : text)
                EXPECT_TRUE(c >= 0x20 && c != 0x7F) << codeset << " byte " << byte;
            if (text.size() == 1) {
                EXPECT_FALSE(is_c1(static_cast<unsigned char>(text[0])))
                    << codeset << " byte " << byte;
            }
            if (byte != '?') {
                EXPECT_NE(text, "?") << codeset << " byte " << byte;
            }
        }
    }
}

// The console's rendering into its buffer gives each byte's text, in every kind of encoding,
// and stays within the room it asks for.
TEST(ScreenRenderer, RendersIntoABufferTheTextOfEachByte)
{
    std::string bytes;
    for (int round = 0; round < 3; ++round) {
        for (int byte = 0; byte < 0x100; ++byte)
            bytes += static_cast<char>(byte);
    }
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    for (const char *codeset : {"UTF-8", "KOI8-R", "CP1251", "ANSI_X3.4-1968", "GB18030",
                                "ISO-2022-JP", "NO-SUCH-ENCODING"}) {
        const ScreenRenderer renderer(codeset);
        for (size_t count : {size_t{0}, size_t{1}, size_t{200}, bytes.size()}) {
            const size_t room = renderer.room_for(count);
            std::string buffer(room + 16, '\xEE');
            char *end = renderer.render_into({data, count}, buffer.data());
            const std::string expected = rendered(renderer, bytes.substr(0, count));
            EXPECT_EQ(std::string(buffer.data(), end), expected) << codeset << " " << count;
            EXPECT_EQ(buffer.substr(room), std::string(16, '\xEE')) << codeset << " " << count;
        }
        for (int byte = 0; byte < 0x100; ++byte)
            EXPECT_LE(renderer.text(uint8_t(byte)).size(), ScreenRenderer::text_room) << codeset;
    }
}

TEST(ScreenRenderer, EveryGlyphHasAnAsciiForm)
{
    for (int byte = 0; byte < 0x100; ++byte) {
        const std::string form = pc::host::ascii_form(pc::host::screen_glyph(uint8_t(byte)));
        ASSERT_FALSE(form.empty()) << "byte " << byte;
        for (unsigned char c : form)
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << byte;
    }
    EXPECT_EQ(pc::host::ascii_form(U'☃'), "") << "not a glyph of the screen";
}

std::string in_small_letters(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Transliterated text reads back letter by letter: no two letters share a form, and a small
// letter's form is its capital's in small letters.
TEST(ScreenRenderer, TheLettersAsciiFormsReadBackOneToOne)
{
    const auto is_capital = [](char32_t glyph) { return glyph >= U'Ѐ' && glyph <= U'Я'; };
    const auto is_small = [](char32_t glyph) { return glyph >= U'а' && glyph <= U'џ'; };
    const auto small_of = [](char32_t capital) {
        return capital >= U'А' ? capital + (U'а' - U'А') : capital + (U'ѐ' - U'Ѐ');
    };
    std::vector<std::string> small_forms;
    for (int byte = 0x80; byte < 0x100; ++byte) {
        const char32_t glyph = pc::host::screen_glyph(uint8_t(byte));
        if (is_small(glyph))
            small_forms.push_back(pc::host::ascii_form(glyph));
        if (is_capital(glyph)) {
            EXPECT_EQ(in_small_letters(pc::host::ascii_form(glyph)),
                      pc::host::ascii_form(small_of(glyph)))
                << "byte " << byte;
        }
    }
    ASSERT_EQ(small_forms.size(), 32u + 4u) << "а to я, ё, є, ї, ў";
    std::sort(small_forms.begin(), small_forms.end());
    EXPECT_EQ(std::adjacent_find(small_forms.begin(), small_forms.end()), small_forms.end());
}

struct TextCase {
    std::string utf8;      // what the program writes, in its code page 866
    std::string expected;  // what an ASCII terminal is sent
};

TEST(ScreenRenderer, WritesRussianAndTheBoxesReadablyInAscii)
{
    const TextCase cases[] = {
        {"Не могу открыть последовательный порт - 3F8",
         "Ne mogu otkry`t` posledovatel`ny`j port - 3F8"},
        {"Ошибка передачи - не передано байтов: 3", "Oshibka peredachi - ne peredano bajtov: 3"},
        {"Адрес вашего используемого порта COM2 - 2F8",
         "Adres vashego ispol`zuemogo porta COM2 - 2F8"},
        {"Щука, Ёж, ЮЯ, Цех, объём, Эхо", "Shhuka, Yozh, YuYa, Czex, ob``yom, E`xo"},
        {"Її Єє Ўў №5 25°", "Yiyi Yeye U`u` No5 25o"},
        {"╔══╤╗ ║ ░│║ ╚══╧╝", "+==++ | #|| +==++"},
        {"┌─┬┐└┴┼┘", "+-++++++"},
    };
    const ScreenRenderer renderer("ANSI_X3.4-1968");
    for (const auto &c : cases)
        EXPECT_EQ(rendered(renderer, cp866(c.utf8)), c.expected) << c.utf8;
    // The PC's symbols in the control range, which the system's code page lacks: ☺→←↑↓▲▼⌂
    EXPECT_EQ(rendered(renderer, "\x01\x1a\x1b\x18\x19\x1e\x1f\x7f"), "o><^v^v^");
}

struct CodesetCase {
    const char *codeset;
    std::string bytes;     // code page 866
    std::string expected;  // in the terminal's encoding
};

TEST(ScreenRenderer, ConvertsGlyphsToOtherEncodingsOrTheirAsciiForms)
{
    const CodesetCase cases[] = {
        {"KOI8-R", "\x80\xE0\xCD", "\xE1\xD2\xA0"},  // А р ═
        {"KOI8-R", "\x01", "o"},                     // ☺ is not in KOI8-R
        {"KOI8-R", "\xC4\xB3\xB0\xDB", "-|##"},  // ─ │ ░ █ are at 0x80, 0x81, 0x90, 0x8D
        {"KOI8-R", "\xCD\xBA\xC9", "\xA0\xA1\xA5"},  // ═ ║ ╔ lie above the C1 range
        {"CP1251", "\x80\xEF\xF1", "\xC0\xFF\xB8"},  // А я ё
        {"CP1251", "\xCD\x1B", "=<"},                // ═ ←
        {"ISO-8859-1", "\x8D\xA5 \xF8\xFA\xCE", "Ne \xB0\xB7+"},  // Не °·╬
        {"ISO-8859-5", "\x8F\xE0\xA8\xA2\xA5\xE2 \xC4", "\xBF\xE0\xD8\xD2\xD5\xE2 -"},
        {"ANSI_X3.4-1968", "Hi\x80\xB0\r\n", "HiA#\r\n"},
        {"ISO-2022-JP", "A\x80", "AA"},  // converting А would need escape sequences
        {"NO-SUCH-ENCODING", "A\x80~\x7F", "AA~^"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rendered(ScreenRenderer(c.codeset), c.bytes), c.expected) << c.codeset;
}

// --- The console on standard output, in a child process ------------------------------------

struct ChildResult {
    std::string output;
    int status = -1;  // exit status of the child; -1 when it did not exit
};

std::string all_bytes()
{
    std::string bytes;
    for (int byte = 0; byte < 0x100; ++byte)
        bytes += static_cast<char>(byte);
    return bytes;
}

// What a child does with its console, in order: writes the program's bytes, reports a
// message, ends the run (the orderly restore, as at the end of every run), resizes its
// terminal (which signals the child when the terminal is its controlling one), or continues
// after a stop as the job-control handler tells it.
struct Step {
    enum class Kind { write, report, end_of_run, resize, continued };
    Kind kind;
    std::string text;
    unsigned short columns = 0;
};

Step written(std::string bytes) { return {Step::Kind::write, std::move(bytes)}; }
Step reported(std::string message) { return {Step::Kind::report, std::move(message)}; }
Step resized(unsigned short columns) { return {Step::Kind::resize, "", columns}; }
const Step end_of_run{Step::Kind::end_of_run, ""};
const Step continued{Step::Kind::continued, ""};

// Sets the width of the terminal on standard output; false when it is no terminal.
bool set_columns(unsigned short columns)
{
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    return ioctl(STDOUT_FILENO, TIOCSWINSZ, &size) == 0;
}

struct ChildSetup {
    int out = -1;                       // the child's standard output
    int read_fd = -1;                   // the test's end of it; -1 when there is none to read
    int err = -1;                       // the child's standard error; -1: the test's own
    const char *locale = "C.UTF-8";     // LC_CTYPE; nullptr: as `prepare` sets it
    const char *screen_form = nullptr;  // SERIAL_SCREEN; nullptr: unset
    bool is_screen = true;              // what the console must say
    std::function<void()> prepare = [] {};
};

[[noreturn]] void run_console_child(const ChildSetup &setup, const std::vector<Step> &steps)
{
    if (dup2(setup.out, STDOUT_FILENO) < 0)
        _exit(3);
    if (setup.err >= 0 && dup2(setup.err, STDERR_FILENO) < 0)
        _exit(3);
    if (setup.read_fd >= 0)
        close(setup.read_fd);
    if (setup.screen_form)
        setenv("SERIAL_SCREEN", setup.screen_form, 1);
    else
        unsetenv("SERIAL_SCREEN");
    if (setup.locale && !setlocale(LC_CTYPE, setup.locale))
        _exit(4);
    setup.prepare();
    auto console = pc::host::make_console();
    if (console->is_screen() != setup.is_screen)
        _exit(2);
    for (const Step &step : steps) {
        const auto *data = reinterpret_cast<const uint8_t *>(step.text.data());
        if (step.kind == Step::Kind::write && !console->write({data, step.text.size()}))
            _exit(1);
        if (step.kind == Step::Kind::report)
            pc::host::report(step.text);
        if (step.kind == Step::Kind::end_of_run)
            pc::host::restore_all();
        if (step.kind == Step::Kind::resize && !set_columns(step.columns))
            _exit(5);
        if (step.kind == Step::Kind::continued)
            pc::host::note_continued();
    }
    _exit(0);
}

// Runs the steps on make_console() in a child; its exit status is 0 when every write succeeded
// and is_screen() was as expected (1 and 2 otherwise).
ChildResult console_child(const ChildSetup &setup, const std::vector<Step> &steps)
{
    const pid_t pid = fork();
    if (pid == 0)
        run_console_child(setup, steps);
    close(setup.out);
    if (setup.err >= 0 && setup.err != setup.out)
        close(setup.err);
    ChildResult result;
    if (setup.read_fd >= 0)
        result.output = read_until_closed(setup.read_fd, 20000);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    return result;
}

ChildResult console_child(const ChildSetup &setup, const std::string &bytes)
{
    return console_child(setup, {written(bytes)});
}

// A pseudo-terminal pair whose slave passes the bytes unchanged (no output processing), as the
// console sent them; the master end is closed when the test is done.
struct RawPty {
    int master = -1;
    int slave = -1;

    RawPty() : RawPty(test_support::open_raw_pty_pair()) {}
    ~RawPty()
    {
        if (master >= 0)
            close(master);
    }
    RawPty(const RawPty &) = delete;
    RawPty &operator=(const RawPty &) = delete;

    bool ok() const { return master >= 0 && slave >= 0; }

private:
    explicit RawPty(test_support::PtyPair pair) : master(pair.master), slave(pair.slave) {}
};

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe()
    {
        if (read >= 0)
            close(read);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
};

TEST(HostConsole, OnATerminalDrawsGlyphsInTheLocalesEncoding)
{
    RawPty pty;
    ASSERT_TRUE(pty.ok());
    const std::string bytes = all_bytes();
    const ChildResult result = console_child({.out = pty.slave, .read_fd = pty.master}, bytes);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, rendered(ScreenRenderer("UTF-8"), bytes));
    EXPECT_EQ(result.output.find('\x1B'), std::string::npos);
}

// A KOI8-R locale made for the test in a folder of its own (LOCPATH), as a user on a KOI8-R
// terminal has it: every one of the 256 bytes reaches the terminal as a KOI8-R glyph or its
// ASCII form, and none as a byte 0x80-0x9F, where KOI8-R keeps box-drawing glyphs and a
// terminal that honours 8-bit controls sees C1 controls.
class Koi8rLocale : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *needed :
             {"/usr/share/i18n/charmaps/KOI8-R.gz", "/usr/share/i18n/locales/ru_RU"}) {
            if (!std::filesystem::exists(needed))
                GTEST_SKIP() << needed << " is missing (Debian package locales)";
        }
        char pattern[] = "/tmp/koi8r-locale-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        const std::string command =
            "localedef -i ru_RU -f KOI8-R " + m_folder + "/ru_RU.KOI8-R >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        if (!std::filesystem::exists(m_folder + "/ru_RU.KOI8-R/LC_CTYPE"))
            GTEST_SKIP() << "localedef cannot make ru_RU.KOI8-R (status " << status << ")";
    }
    void TearDown() override
    {
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }

    std::string m_folder;
};

TEST_F(Koi8rLocale, EveryGlyphIsAKoi8rGlyphOrItsAsciiFormAndNoneAC1Control)
{
    RawPty pty;
    ASSERT_TRUE(pty.ok());
    const std::string folder = m_folder;
    ChildSetup setup{.out = pty.slave, .read_fd = pty.master, .locale = nullptr};
    setup.prepare = [&folder] {
        setenv("LOCPATH", folder.c_str(), 1);
        if (!setlocale(LC_CTYPE, "ru_RU.KOI8-R"))
            _exit(4);
    };
    std::string expected;
    for (int byte = 0; byte < 0x100; ++byte) {
        const std::string one(1, static_cast<char>(byte));
        if (pc::host::is_screen_control(uint8_t(byte))) {
            expected += one;
            continue;
        }
        // The system's own conversion of the code page (not its controls, nor the C1 range).
        const std::string koi8r = convert("KOI8-R", "CP866", one);
        const bool drawable = byte >= 0x20 && byte != 0x7F && koi8r.size() == 1 &&
                              !is_c1(static_cast<unsigned char>(koi8r[0]));
        expected += drawable ? koi8r : pc::host::ascii_form(pc::host::screen_glyph(uint8_t(byte)));
    }
    const ChildResult result = console_child(setup, all_bytes());

    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.output, expected);
    for (char c : result.output)
        EXPECT_FALSE(is_c1(static_cast<unsigned char>(c)));
}

// SERIAL_SCREEN=cp866: the program's bytes, every one, in a file, a pipe and on a terminal,
// and nothing added at the end of the run.
TEST(HostConsole, AsWrittenGivesTheProgramsBytesToEveryOutput)
{
    const std::string bytes = all_bytes() + "41 42 ";
    for (const char *value : {"cp866", "CP866"}) {
        std::string path = (std::filesystem::temp_directory_path() / "console-XXXXXX").string();
        const int file = mkstemp(path.data());
        ASSERT_GE(file, 0);
        const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        unlink(path.c_str());
        ASSERT_GE(reader, 0);
        const ChildResult to_file = console_child(
            {.out = file, .screen_form = value, .is_screen = false}, {written(bytes), end_of_run});
        EXPECT_EQ(to_file.status, 0);
        EXPECT_EQ(read_until_closed(reader, 20000), bytes) << value << " file";
        close(reader);

        Pipe pipe;
        const ChildResult to_pipe =
            console_child({.out = pipe.write, .read_fd = pipe.read, .screen_form = value,
                           .is_screen = false},
                          {written(bytes), end_of_run});
        EXPECT_EQ(to_pipe.status, 0);
        EXPECT_EQ(to_pipe.output, bytes) << value << " pipe";

        RawPty pty;
        ASSERT_TRUE(pty.ok());
        const ChildResult to_terminal = console_child(
            {.out = pty.slave, .read_fd = pty.master, .screen_form = value},
            {written(bytes), end_of_run});
        EXPECT_EQ(to_terminal.status, 0);
        EXPECT_EQ(to_terminal.output, bytes) << value << " terminal";
    }
}

struct LogCase {
    const char *what;
    std::vector<Step> steps;
    std::string expected;
    const char *locale = "C.UTF-8";
};

// A file or pipe gets each row once, as the screen finally showed it, with a line feed alone:
// no carriage return, backspace, bell or other control, whatever the program wrote.
TEST(HostConsole, RedirectedWritesEachRowAsTheScreenFinallyShowedIt)
{
    const LogCase cases[] = {
        {"percentage redrawn, then O.K.",
         {written("\r0%"), written("\r1%\r50%"), written("\r99%"), written("\rO.K.\r\n")},
         "O.K.\n"},
        {"a load stopped half way",
         {written("\r57%"), written(cp866("\r\nПередача прервана...\r\n"))},
         "57%\nПередача прервана...\n"},
        {"rows across writes, the last ended at the end of the run",
         {written("41 42 "), written("43\r\n44 "), end_of_run}, "41 42 43\n44 \n"},
        {"nothing held, nothing added", {written("41\r\n"), end_of_run}, "41\n"},
        {"backspace and bell", {written("ab\bc\a\r\n")}, "ac\n"},
        {"escape sequences from a line", {written("\x1b" "c\x1b[J\x1b[H\r\n")}, "←c←[J←[H\n"},
        {"Russian", {written(cp866("Адрес вашего используемого порта COM2 - 2F8\r\n"))},
         "Адрес вашего используемого порта COM2 - 2F8\n"},
        {"Russian in an ASCII locale", {written(cp866("Не могу ╔═╗\r\n"))}, "Ne mogu +=+\n", "C"},
        {"a row longer than a log's row",
         {written(std::string(5000, 'x')), end_of_run},
         std::string(4096, 'x') + "\n" + std::string(904, 'x') + "\n"},
    };
    for (const auto &c : cases) {
        Pipe pipe;
        const ChildResult result = console_child(
            {.out = pipe.write, .read_fd = pipe.read, .locale = c.locale, .is_screen = false},
            c.steps);
        EXPECT_EQ(result.status, 0) << c.what;
        EXPECT_EQ(result.output, c.expected) << c.what;
    }
}

// Standard output and standard error into one pipe (2>&1 | tee log): a message lands between
// two rows of the log, never inside one, and the log is written as it comes, so that the rows
// the program wrote before a message come before it.
TEST(HostConsole, AMessageInALogStandsBetweenRows)
{
    Pipe pipe;
    const ChildResult result = console_child(
        {.out = pipe.write, .read_fd = pipe.read, .err = pipe.write, .is_screen = true},
        {written("41 42 "), reported("COM2=/dev/x: line lost (gone); retrying"), written("43 \r\n"),
         written("44 "), end_of_run});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "COM2=/dev/x: line lost (gone); retrying\n41 42 43 \n44 \n");
}

struct BesideCase {
    const char *what;
    std::vector<Step> steps;
    std::string expected;
};

// Standard error on the terminal of the screen: a message starts on a line of its own, and the
// row the program was writing is shown again below it when the row goes on.
TEST(HostConsole, OnATerminalAMessageStartsOnALineOfItsOwn)
{
    const std::string lost = "COM2=/dev/x: line lost (gone); retrying";
    const std::string back = "COM2=/dev/x: line back";
    const BesideCase cases[] = {
        {"in the middle of a row",
         {written("41 42 "), reported(lost), written("43 \r\n")},
         "41 42 \r\n" + lost + "\r\n41 42 43 \r\n"},
        {"two messages, the row shown once",
         {written("41 42 "), reported(lost), reported(back), written("43 ")},
         "41 42 \r\n" + lost + "\r\n" + back + "\r\n41 42 43 "},
        {"at the start of a row", {written("41\r\n"), reported(lost), written("42")},
         "41\r\n" + lost + "\r\n42"},
        {"after a carriage return: the row stays, the cursor at its start",
         {written("\r57%\r"), reported(lost), written("58%")},
         "\r57%\r\r\n" + lost + "\r\n57%\r58%"},
        {"after a backspace", {written("abc\b"), reported(lost), written("d")},
         "abc\b\r\n" + lost + "\r\nabc\rabd"},
        {"a Cyrillic row", {written(cp866("Ой ")), reported(lost), written("!")},
         "Ой \r\n" + lost + "\r\nОй !"},
        {"the run ends after the message", {written("41 "), reported(lost), end_of_run},
         "41 \r\n" + lost + "\r\n"},
    };
    for (const auto &c : cases) {
        RawPty pty;
        ASSERT_TRUE(pty.ok());
        const ChildResult result =
            console_child({.out = pty.slave, .read_fd = pty.master, .err = pty.slave}, c.steps);
        EXPECT_EQ(result.status, 0) << c.what;
        EXPECT_EQ(result.output, c.expected) << c.what;
    }
}

TEST(HostConsole, AMessageElsewhereLeavesTheScreenAsItIs)
{
    RawPty pty;
    ASSERT_TRUE(pty.ok());
    Pipe errors;
    const ChildResult result = console_child(
        {.out = pty.slave, .read_fd = pty.master, .err = errors.write},
        {written("41 42 "), reported("COM2=/dev/x: line back"), written("43 \r\n")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "41 42 43 \r\n");
    EXPECT_EQ(read_until_closed(errors.read, 20000), "COM2=/dev/x: line back\n");
}

TEST(HostConsole, ARunThatEndsInsideARowEndsItOnTheTerminal)
{
    const BesideCase cases[] = {
        {"inside a row", {written("41 42 "), end_of_run}, "41 42 \r\n"},
        {"after a carriage return", {written("\r57%\r"), end_of_run}, "\r57%\r\r\n"},
        {"at the start of a row", {written("41\r\n"), end_of_run}, "41\r\n"},
        {"nothing written", {end_of_run}, ""},
    };
    for (const auto &c : cases) {
        RawPty pty;
        ASSERT_TRUE(pty.ok());
        const ChildResult result =
            console_child({.out = pty.slave, .read_fd = pty.master}, c.steps);
        EXPECT_EQ(result.status, 0) << c.what;
        EXPECT_EQ(result.output, c.expected) << c.what;
    }
}

struct RedrawCase {
    const char *what;
    std::vector<Step> steps;
    std::string expected;  // what the terminal is sent, in the locale's encoding
    const char *locale = "C.UTF-8";
    unsigned short columns = 80;
    bool controlling = false;  // the terminal is the child's controlling one (resizes signal)
    const char *screen_form = nullptr;
};

// On a terminal, a write that would leave the screen exactly as it is (the row's text and the
// cursor's cell the same, nothing in it but printable glyphs and carriage returns, on a row
// that fits a line of the terminal) is not made; every other write goes out as it came.
TEST(HostConsole, OnATerminalARedrawThatChangesNothingIsLeftOut)
{
    const std::string lost = "COM2=/dev/x: line lost (gone); retrying";
    const RedrawCase cases[] = {
        {"an unchanged redraw", {written("\r45%"), written("\r45%\r45%"), written("\r45%")},
         "\r45%"},
        {"a changed digit",
         {written("\r45%\r45%"), written("\r45%\r46%"), written("\r46%")},
         "\r45%\r45%\r45%\r46%"},
        {"longer, then shorter",
         {written("\r9%"), written("\r10%"), written("\r100%"), written("\rOK"), written("\rOK"),
          written("\rOK0%\rOK")},
         "\r9%\r10%\r100%\rOK"},
        {"a line feed", {written("\r99%"), written("\r99%\r\n"), written("\rO.K.\r\n")},
         "\r99%\r99%\r\n\rO.K.\r\n"},
        {"a bell, a backspace and an escape",
         {written("\r45%\x1b"), written("\r45%\x1b\a"), written("\r45%\x1b\b\x1b"),
          written("\r45%\x1b")},
         "\r45%←\r45%←\a\r45%←\b←\r45%←"},
        {"Cyrillic in UTF-8", {written(cp866("\rОй 45%")), written(cp866("\rОй 45%"))},
         "\rОй 45%"},
        {"a message between two writes",
         {written("\r45%"), reported(lost), written("\r45%"), written("\r45%")},
         "\r45%\r\n" + lost + "\r\n45%\r45%"},
        {"a row that fits the terminal, and one as wide as it",
         {written("\rabcdefg"), written("\rabcdefg"), written("\rabcdefgh"),
          written("\rabcdefgh")},
         "\rabcdefg\rabcdefgh\rabcdefgh", "C.UTF-8", 8},
        {"in ASCII, the row's width is that of its ASCII forms",
         {written(cp866("\rЩука")), written(cp866("\rЩука")), written(cp866("\rЩЩЩ")),
          written(cp866("\rЩЩЩ"))},
         "\rShhuka\rShhShhShh\rShhShhShh", "C", 8},
        {"in UTF-8, the same row fits",
         {written(cp866("\rЩЩЩ")), written(cp866("\rЩЩЩ"))}, "\rЩЩЩ", "C.UTF-8", 8},
        {"resized: written until the row is drawn whole",
         {written("\r45%"), resized(40), written("\r45%"), written("\r45%")}, "\r45%\r45%",
         "C.UTF-8", 80, true},
        {"resized narrower than the row",
         {written("\rabcdef"), written("\rabcdef"), resized(4), written("\rabcdef"),
          written("\rabcdef")},
         "\rabcdef\rabcdef\rabcdef", "C.UTF-8", 80, true},
        {"continued after a stop",
         {written("\r45%"), continued, written("\r45%"), written("\r45%")}, "\r45%\r45%"},
        {"continued, the row drawn whole only at last",
         {written("\rabc 45%\rabc"), continued, written("\rabc"), written("\rabc 45%\rabc"),
          written("\rabc 45%"), written("\rabc 45%")},
         "\rabc 45%\rabc\rabc\rabc 45%\rabc\rabc 45%"},
        {"the bytes as written (SERIAL_SCREEN=cp866)",
         {written("\r45%"), written("\r45%"), written(cp866("\rОй"))},
         "\r45%\r45%" + cp866("\rОй"), "C.UTF-8", 80, false, "cp866"},
    };
    for (const auto &c : cases) {
        RawPty pty;
        ASSERT_TRUE(pty.ok());
        ChildSetup setup{.out = pty.slave, .read_fd = pty.master, .err = pty.slave,
                         .locale = c.locale, .screen_form = c.screen_form};
        const unsigned short columns = c.columns;
        const bool controlling = c.controlling;
        setup.prepare = [columns, controlling] {
            if (controlling && (setsid() < 0 || ioctl(STDOUT_FILENO, TIOCSCTTY, 0) != 0))
                _exit(6);
            if (!set_columns(columns))
                _exit(5);
        };
        const ChildResult result = console_child(setup, c.steps);
        EXPECT_EQ(result.status, 0) << c.what;
        EXPECT_EQ(result.output, c.expected) << c.what;
    }
}

TEST(HostConsole, AnUnknownScreenFormIsReportedAndTheLocaleUsed)
{
    Pipe out;
    Pipe errors;
    const ChildResult result =
        console_child({.out = out.write, .read_fd = out.read, .err = errors.write,
                       .screen_form = "utf-9\x1b[2J", .is_screen = false},
                      cp866("Ой\r\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "Ой\n");
    EXPECT_EQ(read_until_closed(errors.read, 20000),
              "SERIAL_SCREEN=utf-9\\x1b[2J is not known; the screen is shown in the locale's "
              "encoding (SERIAL_SCREEN=cp866 writes the bytes as the program wrote them)\n");
}

// Rows far longer than a pipe holds, to a reader that takes them as they come.
TEST(HostConsole, CompletesLongWritesOnANonBlockingPipe)
{
    std::string bytes;
    std::string expected;
    for (int row = 0; row < 16 * 1024; ++row) {
        std::string cells;
        for (int cell = 0; cell < 64; ++cell) {
            const auto byte = static_cast<uint8_t>(0x20 + (row * 31 + cell) % 0xE0);
            cells += static_cast<char>(byte == 0x7F ? '~' : byte);
        }
        bytes += cells + "\r\n";
        expected += rendered(ScreenRenderer("UTF-8"), cells) + "\n";
    }
    Pipe pipe;
    ChildSetup setup{.out = pipe.write, .read_fd = pipe.read, .is_screen = false};
    setup.prepare = [] {
        if (fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK) != 0)
            _exit(4);
    };
    const ChildResult result = console_child(setup, bytes);

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.output == expected) << "got " << result.output.size() << " bytes";
}

TEST(HostConsole, ReportsAClosedPipeAsAFailedWrite)
{
    Pipe pipe;
    close(pipe.read);
    pipe.read = -1;
    ChildSetup setup{.out = pipe.write, .is_screen = false};
    setup.prepare = [] { signal(SIGPIPE, SIG_IGN); };  // as the start-up sets it
    const ChildResult result = console_child(setup, "lost\r\n");
    EXPECT_EQ(result.status, 1);
}

}  // namespace
