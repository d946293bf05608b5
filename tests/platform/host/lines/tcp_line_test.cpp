// The raw TCP backend against a listener the test holds on the loopback interface.

#include "platform/host/lines/tcp_line.h"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/host/lines/line_test_helpers.h"
#include "platform/host/process/break_requests.h"
#include "platform/host/process/host_clock.h"

namespace pc::host {
namespace {

using test::all_byte_values;
using test::ReportLog;

// A listener on 127.0.0.1 at a port the system assigns.
class Listener {
public:
    Listener()
    {
        sockaddr_in address{};
        m_socket = test::loopback_listener(4, address);
        m_port = ntohs(address.sin_port);
    }

    uint16_t port() const { return m_port; }
    // The number in m_port outlives the socket, so a test can still aim at a port where nobody
    // listens any more.
    void close() { m_socket.reset(); }

    // The next connection, waiting up to two seconds for it.
    Fd accept()
    {
        pollfd entry{m_socket.get(), POLLIN, 0};
        if (::poll(&entry, 1, 2000) != 1)
            return Fd{};
        // The peer end is non-blocking, so a read or write by the test returns instead of hanging.
        return Fd(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    }

private:
    Fd m_socket;
    uint16_t m_port = 0;
};

// Returns fewer bytes than asked for at the end of the stream, on an error or after 2000 rounds of
// up to 1 ms each, so a missing byte fails the caller's comparison and does not hang the test.
std::vector<uint8_t> read_up_to(int fd, size_t count)
{
    std::vector<uint8_t> bytes;
    for (int round = 0; round < 2000 && bytes.size() < count; ++round) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 1) <= 0)
            continue;
        uint8_t buffer[512];
        // Never asks for more than is still wanted, so later bytes stay in the socket: with 200 of
        // 256 read, it asks for 56.
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

class TcpLineTest : public testing::Test {
protected:
    // A failed open is recorded and gives null; the caller's ASSERT_TRUE then ends the test before
    // the pointer is used.
    std::unique_ptr<TcpLine> open_line()
    {
        Result<std::unique_ptr<TcpLine>> opened = TcpLine::open(
            "127.0.0.1", listener.port(), "COM2=tcp:127.0.0.1", log.reporter(), clock);
        EXPECT_TRUE(opened.ok()) << opened.error();
        return opened.ok() ? std::move(opened.value()) : nullptr;
    }

    // Calls the line until `done` holds, the time moving a little, for about two seconds at most.
    template <typename Done>
    bool drive_until(Done done, Nanos step = std::chrono::milliseconds(1))
    {
        for (int round = 0; round < 20000; ++round) {
            if (done())
                return true;
            // At the default step, 20000 rounds make 20 seconds of the line's time, far more than
            // the one-second retry needs.
            time.step(step);
            ::usleep(100);
        }
        return false;
    }

    // Must stand before `time`, whose initialiser reads it, since members are initialised in the
    // order of their declaration.
    HostClock clock;
    Listener listener;
    ReportLog log;
    test::TestTime time{clock.now()};
};

TEST_F(TcpLineTest, PassesAllByteValuesBothWaysWithTheModemInputsOn)
{
    auto line = open_line();
    ASSERT_TRUE(line);
    Fd peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    // Raw TCP carries no modem signals, so a connected line shows CTS, DSR and DCD on and RI off.
    EXPECT_EQ(line->modem_inputs(time.step()),
              (ModemInputs{.cts = true, .dsr = true, .ri = false, .dcd = true}));

    const std::vector<uint8_t> bytes = all_byte_values();
    ASSERT_EQ(::write(peer.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    EXPECT_EQ(test::receive_up_to(*line, bytes.size(), time), bytes);

    for (uint8_t byte : bytes) {
        ASSERT_TRUE(drive_until([&] { return line->can_transmit(time.now); }));
        line->transmit(byte, time.now);
    }
    EXPECT_EQ(read_up_to(peer.get(), bytes.size()), bytes);
    EXPECT_FALSE(line->receive(time.step()));
    EXPECT_TRUE(log.messages.empty());
}

TEST_F(TcpLineTest, ReportsALostConnectionOnceAndConnectsAgain)
{
    auto line = open_line();
    ASSERT_TRUE(line);
    Fd peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    peer.reset();

    // The line is called through receive until it notices that the peer has closed.
    ASSERT_TRUE(drive_until([&] {
        line->receive(time.now);
        return !log.messages.empty();
    }));
    EXPECT_TRUE(log.messages[0].starts_with("COM2=tcp:127.0.0.1: line lost (")) << log.messages[0];
    EXPECT_TRUE(log.messages[0].ends_with("); retrying")) << log.messages[0];
    EXPECT_EQ(line->modem_inputs(time.now), ModemInputs{});
    EXPECT_FALSE(line->can_transmit(time.now));
    // With no descriptor left to wait on, the time of the next attempt is the one thing that can
    // end a wait. The 800 ms leave some slack below the one-second interval.
    const WaitHint hint = line->wait_hint(time.now);
    EXPECT_EQ(hint.fd, -1);
    EXPECT_GT(hint.deadline, time.now + std::chrono::milliseconds(800));

    // Brings the time to the next attempt; the can_transmit calls then carry the connection
    // through.
    time.step(std::chrono::seconds(1));
    ASSERT_TRUE(drive_until([&] { return line->can_transmit(time.now); }));
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[1], "COM2=tcp:127.0.0.1: line back");
    // The listener stayed open, so the kernel completed the new connection and queued it before
    // this accept.
    peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    line->transmit(0x5A, time.now);
    EXPECT_EQ(read_up_to(peer.get(), 1), std::vector<uint8_t>{0x5A});
}

TEST_F(TcpLineTest, RetriesQuietlyWhileTheServerIsAway)
{
    auto line = open_line();
    ASSERT_TRUE(line);
    // Both closes are needed: closing the listener alone would leave the established connection
    // up, and dropping the connection alone would let the retry succeed.
    listener.accept().reset();
    listener.close();

    // Half a minute of the line's time: an attempt about every second, each refused.
    for (int round = 0; round < 60; ++round) {
        EXPECT_FALSE(line->receive(time.step(std::chrono::milliseconds(500))));
        EXPECT_FALSE(line->can_transmit(time.now));
        ::usleep(1000);
    }
    // The one message is the loss itself; the refused attempts add nothing.
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_TRUE(log.messages[0].find("line lost") != std::string::npos);
}

// Esc typed (or a break request) while the program's first reach for the line waits for a
// connect that stalls: the wait ends and the program gets a line still connecting, so that it
// takes the request and ends the run as it would on the line.
TEST(TcpLineConnect, AnEndRequestedDuringAStalledConnectLeavesALineStillConnecting)
{
    test::StalledListener stalled;
    HostClock clock;
    int looks = 0;
    watch_keyboard_for_esc(-1, [&] { return ++looks >= 3; });
    Result<std::unique_ptr<TcpLine>> opened =
        TcpLine::open("127.0.0.1", stalled.port(), "COM1=tcp:127.0.0.1", {}, clock);
    stop_watching_keyboard();
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Looked at every step of the wait until the request came (a wait to the connect's limit
    // would look a hundred times), and once more after it.
    EXPECT_GE(looks, 3);
    EXPECT_LE(looks, 4) << "the wait ended at the request";
    EXPECT_EQ(opened.value()->modem_inputs(clock.now()), ModemInputs{}) << "not connected";
    EXPECT_FALSE(opened.value()->can_transmit(clock.now()));
}

TEST(TcpLineConnect, AStalledConnectNobodyEndsFailsTheOpen)
{
    test::StalledListener stalled;
    HostClock clock;
    const Result<std::unique_ptr<TcpLine>> opened =
        TcpLine::open("127.0.0.1", stalled.port(), "COM1", {}, clock);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "cannot connect: no answer");
}

TEST_F(TcpLineTest, FailsToOpenWhereNobodyListens)
{
    listener.close();
    // The reporter is empty, and the reason for the failure comes back in the result.
    const Result<std::unique_ptr<TcpLine>> opened =
        TcpLine::open("127.0.0.1", listener.port(), "COM2", {}, clock);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "cannot connect: Connection refused");
}

}  // namespace
}  // namespace pc::host
