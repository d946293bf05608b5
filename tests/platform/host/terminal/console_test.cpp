// The host console: the PC screen's glyphs rendered for the terminal, and standard output
// written whole, as rendered text on a terminal and as the bytes themselves elsewhere.

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/terminal/screen_glyphs.h"
#include "platform/host/terminal/terminal_parts.h"
#include "support/pty_pair.h"
#include "support/read_all.h"

namespace {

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

TEST(ScreenRenderer, NoByteButTheFourControlsReachesTheTerminalAsAControl)
{
    for (const char *codeset : {"UTF-8", "KOI8-R", "CP1251", "ANSI_X3.4-1968", "ISO-2022-JP"}) {
        const ScreenRenderer renderer(codeset);
        for (int byte = 0; byte < 0x100; ++byte) {
            const auto value = static_cast<uint8_t>(byte);
            if (pc::host::is_screen_control(value))
                continue;
            const std::string_view text = renderer.text(value);
            for (unsigned char c : text)
                EXPECT_TRUE(c >= 0x20 && c != 0x7F) << codeset << " byte " << byte;
            if (text.size() == 1) {
                EXPECT_FALSE(is_c1(static_cast<unsigned char>(text[0])))
                    << codeset << " byte " << byte;
            }
        }
    }
}

struct CodesetCase {
    const char *codeset;
    std::string bytes;     // code page 866
    std::string expected;  // in the terminal's encoding
};

TEST(ScreenRenderer, ConvertsGlyphsToOtherEncodingsOrShowsQuestionMarks)
{
    const CodesetCase cases[] = {
        {"KOI8-R", "\x80\xE0\xCD", "\xE1\xD2\xA0"},  // А р ═
        {"KOI8-R", "\x01", "?"},                     // ☺ is not in KOI8-R
        {"KOI8-R", "\xC4\xB3\xB0\xDB", "????"},  // ─ │ ░ █ are at 0x80, 0x81, 0x90, 0x8D
        {"KOI8-R", "\xCD\xBA\xC9", "\xA0\xA1\xA5"},  // ═ ║ ╔ lie above the C1 range
        {"CP1251", "\x80\xEF\xF1", "\xC0\xFF\xB8"},  // А я ё
        {"CP1251", "\xCD\x1B", "??"},                // ═ ←
        {"ANSI_X3.4-1968", "Hi\x80\xB0\r\n", "Hi??\r\n"},
        {"ISO-2022-JP", "A\x80", "A?"},  // converting А would need escape sequences
        {"NO-SUCH-ENCODING", "A\x80~\x7F", "A?~?"},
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

// Runs make_console() in a child whose standard output is `out`; the child reports through
// its exit status: 0 when write() succeeded and is_screen() was `screen`, 1 and 2 otherwise.
template <typename Prepare>
ChildResult console_child(int out, int read_fd, const std::string &bytes, bool screen,
                          Prepare prepare)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(out, STDOUT_FILENO) < 0)
            _exit(3);
        close(read_fd);
        prepare();
        auto console = pc::host::make_console();
        if (console->is_screen() != screen)
            _exit(2);
        const bool written =
            console->write({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
        _exit(written ? 0 : 1);
    }
    close(out);
    ChildResult result;
    if (read_fd >= 0)
        result.output = read_until_closed(read_fd, 20000);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    return result;
}

TEST(HostConsole, OnATerminalDrawsGlyphsInTheLocalesEncoding)
{
    const auto [master, slave] = test_support::open_raw_pty_pair();  // bytes arrive as sent
    ASSERT_GE(slave, 0);

    const std::string bytes = all_bytes();
    const ChildResult result = console_child(slave, master, bytes, true, [] {
        if (!setlocale(LC_CTYPE, "C.UTF-8"))
            _exit(4);
    });
    close(master);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, rendered(ScreenRenderer("UTF-8"), bytes));
    EXPECT_EQ(result.output.find('\x1B'), std::string::npos);
}

// A KOI8-R locale made for the test in a folder of its own (LOCPATH), as a user on a KOI8-R
// terminal has it: every one of the 256 bytes reaches the terminal as a KOI8-R glyph or '?',
// and none as a byte 0x80-0x9F, where KOI8-R keeps box-drawing glyphs and a terminal that
// honours 8-bit controls sees C1 controls.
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

TEST_F(Koi8rLocale, NoGlyphReachesTheTerminalAsAC1Control)
{
    const auto [master, slave] = test_support::open_raw_pty_pair();
    ASSERT_GE(slave, 0);

    const std::string bytes = all_bytes();
    const std::string folder = m_folder;
    const ChildResult result = console_child(slave, master, bytes, true, [&folder] {
        setenv("LOCPATH", folder.c_str(), 1);
        if (!setlocale(LC_CTYPE, "ru_RU.KOI8-R"))
            _exit(4);
    });
    close(master);

    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(result.output.size(), bytes.size()) << "one byte per glyph";
    for (int byte = 0; byte < 0x100; ++byte) {
        const auto shown = static_cast<unsigned char>(result.output[byte]);
        EXPECT_FALSE(is_c1(shown)) << "byte " << byte;
        if (byte < 0x20 || byte == 0x7F)
            continue;  // the PC's symbols there: few are in KOI8-R
        // The system's own conversion of the code page, but for the C1 range.
        const std::string koi8r = convert("KOI8-R", "CP866", std::string(1, char(byte)));
        const bool drawable = koi8r.size() == 1 && !is_c1(static_cast<unsigned char>(koi8r[0]));
        EXPECT_EQ(shown, drawable ? static_cast<unsigned char>(koi8r[0]) : '?') << "byte " << byte;
    }
}

TEST(HostConsole, RedirectedWritesTheBytesUnchanged)
{
    std::string path = (std::filesystem::temp_directory_path() / "console-test-XXXXXX").string();
    const int file = mkstemp(path.data());
    ASSERT_GE(file, 0);
    const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(path.c_str());
    ASSERT_GE(reader, 0);

    const std::string bytes = all_bytes();
    const ChildResult result = console_child(file, -1, bytes, false, [] {});
    const std::string in_file = read_until_closed(reader, 20000);
    close(reader);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(in_file, bytes);
}

TEST(HostConsole, CompletesLongWritesOnANonBlockingPipe)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string bytes;
    for (int i = 0; i < 16 * 65536; ++i)
        bytes += static_cast<char>(i * 31 + i / 256);
    const ChildResult result = console_child(fds[1], fds[0], bytes, false, [] {
        if (fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK) != 0)
            _exit(4);
    });
    close(fds[0]);

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.output == bytes) << "got " << result.output.size() << " bytes";
}

TEST(HostConsole, ReportsAClosedPipeAsAFailedWrite)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    const ChildResult result = console_child(fds[1], -1, "lost", false, [] {
        signal(SIGPIPE, SIG_IGN);  // as the start-up sets it
    });
    EXPECT_EQ(result.status, 1);
}

}  // namespace
