// The machine's serial lines from the port table: which backend each port gets, and what is
// said on standard error about a port that was found or cannot be had.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/host/lines/line_test_helpers.h"
#include "platform/host/lines/loop_line.h"
#include "platform/host/lines/serial_lines.h"
#include "platform/host/lines/tty_line.h"

namespace pc::host {
namespace {

// Standard error into memory while it lives; text() gives what was written.
class StderrCapture {
public:
    StderrCapture() : m_saved(::dup(STDERR_FILENO)), m_memory(::memfd_create("stderr", MFD_CLOEXEC))
    {
        EXPECT_TRUE(m_saved.valid() && m_memory.valid()) << errno_text(errno);
        ::fflush(stderr);
        EXPECT_EQ(::dup2(m_memory.get(), STDERR_FILENO), STDERR_FILENO);
    }
    ~StderrCapture() { put_back(); }

    std::string text()
    {
        put_back();
        std::string content;
        char buffer[512];
        ssize_t got = 0;
        while ((got = ::pread(m_memory.get(), buffer, sizeof buffer, off_t(content.size()))) > 0)
            content.append(buffer, size_t(got));
        return content;
    }

private:
    void put_back()
    {
        if (m_saved.valid())
            ::dup2(m_saved.get(), STDERR_FILENO);
        m_saved.reset();
    }

    Fd m_saved;
    Fd m_memory;
};

class MakeSerialLines : public testing::Test {
protected:
    std::array<std::unique_ptr<SerialLine>, 4>
    make(const PortValues &values, const PortFile &file = {}, std::vector<FoundPort> found = {})
    {
        StderrCapture capture;
        auto lines = make_serial_lines(choose_ports(values, file, [found] { return found; }));
        said = capture.text();
        return lines;
    }

    test::PtyPair pty;
    std::string said;
};

TEST_F(MakeSerialLines, GivesEachPortTheLineItsVariableNames)
{
    auto lines = make({"loop", pty.slave_path(), "none", "tcp:127.0.0.1"});
    EXPECT_NE(dynamic_cast<LoopLine *>(lines[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<TtyLine *>(lines[1].get()), nullptr);
    EXPECT_EQ(lines[2], nullptr);
    EXPECT_EQ(lines[3], nullptr);
    EXPECT_EQ(said, "COM4=tcp:127.0.0.1: no port (HOST:PORT)\n");
}

TEST_F(MakeSerialLines, LeavesAPortThatCannotBeHadAbsentAndSaysWhyOnce)
{
    auto lines = make({"/dev/no-such-line", pty.slave_path(), pty.slave_path(), ""});
    EXPECT_EQ(lines[0], nullptr);
    EXPECT_NE(lines[1], nullptr);
    EXPECT_EQ(lines[2], nullptr);
    EXPECT_EQ(lines[3], nullptr);
    EXPECT_EQ(said,
              "COM1=/dev/no-such-line: No such file or directory\n"
              "COM3=" +
                  pty.slave_path() +
                  ": held by another program (locked)\n"
                  "COM4=: empty (a device path, tcp:HOST:PORT, rfc2217:HOST:PORT, loop or none)\n");
}

TEST_F(MakeSerialLines, NamesAFoundPortAndTheFileLineOfABadValue)
{
    const PortFile file = parse_port_file("COM2=tcp:host\nnonsense\n", "ports");
    auto lines = make({std::nullopt, std::nullopt, "none", "none"}, file,
                      {FoundPort{pty.slave_path(), "made-up adapter, serial 7"}});
    EXPECT_NE(dynamic_cast<TtyLine *>(lines[0].get()), nullptr);
    EXPECT_EQ(lines[1], nullptr);
    EXPECT_EQ(said, "ports:2: not a NAME=VALUE line\n"
                    "COM1: " +
                        pty.slave_path() +
                        " (made-up adapter, serial 7) found; set COM1 to choose another\n"
                        "ports:1: COM2=tcp:host: no port (HOST:PORT)\n");
}

}  // namespace
}  // namespace pc::host
