// The port-control line against a small fake server on the loopback interface, driven from
// the test's own thread: the line is pumped through its SerialLine calls, the server through
// non-blocking accept, recv and send.

#include "platform/host/lines/rfc2217_line.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/host/lines/line_test_helpers.h"
#include "platform/host/lines/rfc2217_test_bytes.h"
#include "platform/host/process/break_requests.h"
#include "platform/host/process/host_clock.h"

namespace pc::host {
namespace {

using namespace std::chrono_literals;
using rfc2217::Bytes;

using namespace rfc2217::test;

// What the server heard, decoded: data bytes and port-control commands apart.
class ServerLog final : public rfc2217::TelnetEvents {
public:
    void on_data(uint8_t byte) override { data.push_back(byte); }
    void on_negotiation(rfc2217::Verb verb, uint8_t option) override
    {
        // Kept as a verb and option pair of raw bytes, so that heard_offer() can look for
        // Bytes{WILL, COM} directly.
        negotiations.push_back({static_cast<uint8_t>(verb), option});
    }
    // Stores each port-control payload as hex text, the command byte first, so command 5 with
    // value 0x0b is found as "05 0b". Subnegotiations of other options are dropped.
    void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload) override
    {
        if (option == COM)
            commands.push_back(hex(payload));
    }
    // Says only that the command came at some time since the log was last cleared. Tests that care
    // about order or repeats compare the commands vector itself.
    bool heard(const std::string &command) const
    {
        return std::find(commands.begin(), commands.end(), command) != commands.end();
    }
    bool heard_offer() const
    {
        return std::find(negotiations.begin(), negotiations.end(), Bytes{WILL, COM}) !=
               negotiations.end();
    }
    Bytes data;
    std::vector<Bytes> negotiations;
    std::vector<std::string> commands;
};

class FakeServer {
public:
    explicit FakeServer(int receive_buffer = 0)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        EXPECT_GE(m_listener, 0);
        // Set on the listener before listen(), because accepted sockets inherit the size and the
        // TCP window is negotiated during the handshake. Zero keeps the system default.
        if (receive_buffer > 0)
            setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        // The zeroed address leaves the port at 0, so the kernel picks a free one and
        // getsockname() below reads it back. Tests running in parallel therefore do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // With a backlog the kernel completes a handshake by itself, so the line can connect
        // before pump() has accepted it.
        EXPECT_EQ(listen(m_listener, 4), 0);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = std::to_string(ntohs(address.sin_port));
    }
    ~FakeServer()
    {
        hang_up();
        close(m_listener);
    }
    const std::string &port() const { return m_port; }
    bool connected() const { return m_client >= 0; }
    int connections() const { return m_connections; }

    // Takes a waiting connection (a new one starts a fresh log) and reads what has come.
    void pump()
    {
        if (m_client < 0) {
            m_client = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK);
            if (m_client < 0)
                return;
            ++m_connections;
            log = {};
            m_decoder.reset();
        }
        if (!m_reading)
            return;
        uint8_t buffer[4096];
        ssize_t count = recv(m_client, buffer, sizeof buffer, 0);
        if (count > 0)
            m_decoder.feed(std::span(buffer, static_cast<size_t>(count)), log);
    }
    void send_bytes(const Bytes &bytes)
    {
        ASSERT_TRUE(connected());
        ASSERT_EQ(send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void hang_up()
    {
        if (m_client >= 0)
            close(m_client);
        m_client = -1;
    }
    void set_reading(bool reading) { m_reading = reading; }
    // Sends what the socket takes now, without waiting: the count taken.
    size_t send_what_fits(std::span<const uint8_t> bytes)
    {
        const ssize_t count = send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return count > 0 ? static_cast<size_t>(count) : 0;
    }
    void set_send_buffer(int bytes)
    {
        setsockopt(m_client, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    // Sent bytes still in this end's socket (not yet taken by the other end's).
    size_t unsent_here() const
    {
        int count = 0;
        return ioctl(m_client, SIOCOUTQ, &count) == 0 ? static_cast<size_t>(count) : 0;
    }
    // The client's end of the connection, found among this process's descriptors.
    int client_end() const
    {
        sockaddr_in here{};
        socklen_t length = sizeof here;
        getsockname(m_client, reinterpret_cast<sockaddr *>(&here), &length);
        for (int fd = 3; fd < 1024; ++fd) {
            sockaddr_in peer{};
            length = sizeof peer;
            if (fd != m_client && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
                peer.sin_port == here.sin_port && peer.sin_addr.s_addr == here.sin_addr.s_addr)
                return fd;
        }
        return -1;
    }

    // Reads until the client closes: true for an orderly close, false for a reset or none.
    bool read_to_orderly_close()
    {
        pollfd watch{m_client, POLLIN, 0};
        uint8_t buffer[4096];
        // The five seconds apply to each wait, not to the whole read. Without a client the
        // descriptor is -1, which poll ignores, so the wait runs out and the result is false.
        while (poll(&watch, 1, 5000) == 1) {
            ssize_t count = recv(m_client, buffer, sizeof buffer, 0);
            if (count <= 0)
                return count == 0;
            m_decoder.feed(std::span(buffer, static_cast<size_t>(count)), log);
        }
        return false;
    }

    ServerLog log;

private:
    int m_listener = -1;
    int m_client = -1;
    int m_connections = 0;
    bool m_reading = true;
    std::string m_port;
    rfc2217::TelnetDecoder m_decoder;
};

// The server's full consent: DO accepts the offered port control, then options 0 (binary) and 3
// (suppress go-ahead) are each agreed in both directions.
const Bytes agreement = {IAC, DO, COM, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3};

// The divisor counts down from 115200 baud: 115200 / 24 = 4800. Parity and stop bits keep their
// LineSettings defaults, which the tests expect to go out as "03 01" and "04 01".
LineSettings format_4800_8n1()
{
    LineSettings settings;
    settings.divisor = 24;
    settings.data_bits = 8;
    return settings;
}

class Rfc2217LineTest : public ::testing::Test {
protected:
    explicit Rfc2217LineTest(int server_receive_buffer = 0) : server(server_receive_buffer) {}
    void SetUp() override { make_line(server.port()); }

    void make_line(const std::string &port, Nanos settle = 2s, bool held = false)
    {
        Rfc2217Options options;
        options.hold_until_port_opened = held;
        options.link.retry_interval = 50ms;
        options.settle_timeout = settle;
        options.report = [this](const std::string &text) { reports.push_back(text); };
        line = std::make_unique<Rfc2217Line>("COM1=rfc2217:127.0.0.1:" + port, "127.0.0.1", port,
                                             options);
    }

    // Runs line and server until `done` holds; false after a generous time.
    template <typename Done>
    bool drive(Done done, Nanos timeout = 5s)
    {
        const Nanos deadline = clock.now() + timeout;
        while (clock.now() < deadline) {
            // Called for its side effect: asking for the modem inputs lets the line do its pending
            // network work. The server is pumped after it, so `done` sees what the line sent in
            // the same round.
            line->modem_inputs(clock.now());
            server.pump();
            if (done())
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Connected, offered, agreed; the server has heard the settings.
    void connect_and_agree()
    {
        ASSERT_TRUE(drive([&] { return server.log.heard_offer(); }));
        server.send_bytes(agreement);
        // The RTS command, 0b for on or 0c for off, closes the burst of settings. TCP keeps order,
        // so once it is heard the earlier commands are in the log too. Both forms are accepted
        // because tests choose different outputs.
        ASSERT_TRUE(drive([&] { return server.log.heard("05 0b") || server.log.heard("05 0c"); }));
    }

    void transmit_when_ready(uint8_t byte)
    {
        // The byte is widened to int for the message, since a uint8_t would print as a character.
        // A failed assertion here leaves only this helper, not the calling test.
        ASSERT_TRUE(drive([&] { return line->can_transmit(clock.now()); })) << int{byte};
        line->transmit(byte, clock.now());
    }

    // Returns a count rather than a yes or no, so tests can insist that something was reported
    // exactly once.
    size_t reports_containing(const std::string &text) const
    {
        return std::count_if(reports.begin(), reports.end(), [&](const std::string &report) {
            return report.find(text) != std::string::npos;
        });
    }

    HostClock clock;
    FakeServer server;
    std::unique_ptr<Rfc2217Line> line;
    std::vector<std::string> reports;
};

TEST_F(Rfc2217LineTest, AppliesTheSettingsOnceTheServerAgreesAndEachChangeAfter)
{
    line->configure(format_4800_8n1());
    line->set_modem_outputs({.dtr = true, .rts = true});
    ASSERT_TRUE(drive([&] { return server.log.heard_offer(); }));
    EXPECT_FALSE(line->can_transmit(clock.now())) << "no data before the server's answer";
    EXPECT_TRUE(server.log.commands.empty());

    // The offer is already in the log, so the first wait inside ends after one round and the
    // agreement goes out at once.
    connect_and_agree();
    // The baud rate travels as a four-byte big-endian number: divisor 24 gives 4800, which is
    // 0x12c0, hence "01 00 00 12 c0".
    for (const char *command :
         {"0b f0", "05 01", "01 00 00 12 c0", "02 08", "03 01", "04 01", "05 08", "05 0b"})
        EXPECT_TRUE(server.log.heard(command)) << command;
    EXPECT_TRUE(drive([&] { return line->can_transmit(clock.now()); }));

    // Emptied so that the exact comparison below sees only what the second configuration sends.
    server.log.commands.clear();
    LineSettings settings;
    settings.divisor = 96;
    settings.data_bits = 7;
    settings.parity = Parity::even;
    settings.stop_bits = 2;
    line->configure(settings);
    line->set_modem_outputs({.dtr = false, .rts = true});
    ASSERT_TRUE(drive([&] { return server.log.commands.size() >= 5; }));
    // Divisor 96 gives 115200 / 96 = 1200 = 0x04b0. DTR drops and is sent as "05 09"; RTS stays
    // on, so no "05 0b" is repeated.
    EXPECT_EQ(server.log.commands,
              (std::vector<std::string>{"01 00 00 04 b0", "02 07", "03 03", "04 02", "05 09"}));
    EXPECT_TRUE(reports.empty());
}

TEST_F(Rfc2217LineTest, TakesTheModemLinesFromTheServer)
{
    connect_and_agree();
    EXPECT_EQ(line->modem_inputs(clock.now()), (ModemInputs{.cts = true, .dsr = true, .dcd = true}))
        << "assumed until the server tells";
    // Command 107 reports the modem state. 0x50 has the CTS and RI bits set and the DSR and DCD
    // bits clear, so the two lines assumed up until now must fall.
    server.send_bytes(sub({107, 0x50}));
    EXPECT_TRUE(drive(
        [&] { return line->modem_inputs(clock.now()) == ModemInputs{.cts = true, .ri = true}; }));
    // 108 suspends the flow from the line and 109 resumes it.
    server.send_bytes(sub({108}));
    EXPECT_TRUE(drive([&] { return !line->can_transmit(clock.now()); })) << "flow suspended";
    server.send_bytes(sub({109}));
    EXPECT_TRUE(drive([&] { return line->can_transmit(clock.now()); }));
}

TEST_F(Rfc2217LineTest, PassesEveryByteValueBothWays)
{
    connect_and_agree();
    // The full range includes 0xFF, the Telnet escape byte, which must be doubled on the wire and
    // come out as one byte again.
    Bytes all_values(256);
    for (int value = 0; value < 256; ++value)
        all_values[value] = static_cast<uint8_t>(value);

    for (uint8_t byte : all_values)
        transmit_when_ready(byte);
    ASSERT_TRUE(drive([&] { return server.log.data.size() >= all_values.size(); }));
    EXPECT_EQ(hex(server.log.data), hex(all_values));

    Bytes escaped;
    rfc2217::append_escaped(escaped, all_values);
    server.send_bytes(escaped);
    // Lives outside the lambda because the bytes may arrive over several rounds and each round
    // adds its share.
    Bytes received;
    ASSERT_TRUE(drive([&] {
        // The loop tests whether a byte is present, not its value, so 0x00 does not end it.
        while (auto byte = line->receive(clock.now()))
            received.push_back(*byte);
        return received.size() >= all_values.size();
    }));
    EXPECT_EQ(hex(received), hex(all_values));
}

// A server with the smallest receive buffer, so its window closes soon when it stops reading.
class Rfc2217SlowServerTest : public Rfc2217LineTest {
protected:
    // A request for one byte, which the kernel raises to its own minimum.
    Rfc2217SlowServerTest() : Rfc2217LineTest(1) {}
};

TEST_F(Rfc2217SlowServerTest, HoldsTransmissionWhileTheWireIsBackedUp)
{
    connect_and_agree();
    server.set_reading(false);
    // Send whenever the line takes a byte, until it has held back for a good while.
    size_t sent = 0;
    // An upper bound of 262144 bytes, so that a line that never holds back ends the loop and fails
    // the check below instead of running on.
    const size_t limit = 256 << 10;
    Nanos held_since = clock.now();
    // The server is not pumped here, so nothing drains the wire. The time restarts with each
    // accepted byte, and only 100 ms without one counts as held back.
    while (sent < limit && clock.now() - held_since < 100ms) {
        if (line->can_transmit(clock.now())) {
            line->transmit(static_cast<uint8_t>(sent), clock.now());
            ++sent;
            held_since = clock.now();
        }
    }
    ASSERT_LT(sent, limit) << "the line never held back";
    // The socket's own send buffer holds 16 KiB and more: the line must not fill it.
    EXPECT_LT(sent, 8192u) << "it ran ahead of the wire";
    // A deadline is needed because the caller has no other sign of when the backed-up wire has
    // room again; without one it could sleep for good.
    EXPECT_TRUE(line->wait_hint(clock.now()).deadline != never) << "it looks again by itself";

    server.set_reading(true);
    EXPECT_TRUE(drive([&] { return line->can_transmit(clock.now()); }));
    // The log counts decoded bytes, so a 0xFF that was doubled on the wire counts once and the
    // total can equal `sent`.
    EXPECT_TRUE(drive([&] { return server.log.data.size() == sent; }));
    EXPECT_EQ(server.log.data.size(), sent) << "nothing lost or added";
}

TEST_F(Rfc2217LineTest, ARefusingServerIsReportedOnceAndLeavesAnEscapedLine)
{
    ASSERT_TRUE(drive([&] { return server.log.heard_offer(); }));
    server.send_bytes({IAC, DONT, COM});
    // 0xFF is the telling byte: sent undoubled, the server's decoder would take it and the
    // following 0x41 as a command, and "ff 41" would not appear as data.
    transmit_when_ready(0xFF);
    transmit_when_ready(0x41);
    ASSERT_TRUE(drive([&] { return server.log.data.size() >= 2; }));
    EXPECT_EQ(hex(server.log.data), "ff 41");
    line->configure(format_4800_8n1());
    EXPECT_EQ(reports, std::vector<std::string>{"COM1=rfc2217:127.0.0.1:" + server.port() +
                                                ": server refuses port control; line works as "
                                                "raw TCP"});

    server.hang_up();
    // The connection count matters, because the log still holds the first connection's offer until
    // the second is accepted.
    ASSERT_TRUE(drive([&] { return server.connections() == 2 && server.log.heard_offer(); }));
    server.send_bytes({IAC, DONT, COM});
    ASSERT_TRUE(drive([&] { return line->can_transmit(clock.now()); }));
    // The second refusal adds no report. Counting by text leaves room for the reports about the
    // lost and restored connection.
    EXPECT_EQ(reports_containing("refuses"), 1u);
    EXPECT_TRUE(server.log.commands.empty());
}

TEST_F(Rfc2217LineTest, ALostConnectionDropsTheLinesAndComesBackWithTheSettings)
{
    line->configure(format_4800_8n1());
    // RTS off makes "05 0c" the last command of the burst, which is what the wait after the
    // reconnection looks for.
    line->set_modem_outputs({.dtr = true, .rts = false});
    connect_and_agree();

    server.hang_up();
    ASSERT_TRUE(drive([&] { return reports_containing("line lost") == 1; }));
    EXPECT_EQ(line->modem_inputs(clock.now()), ModemInputs{});
    EXPECT_FALSE(line->can_transmit(clock.now()));
    EXPECT_NE(reports.back().find("closed by the peer"), std::string::npos) << reports.back();

    ASSERT_TRUE(drive([&] { return server.connections() == 2 && server.log.heard_offer(); }));
    server.send_bytes(agreement);
    // Accepting the new connection cleared the log, so these commands were sent again without any
    // new configure() or set_modem_outputs() call.
    ASSERT_TRUE(drive([&] { return server.log.heard("05 0c"); }));
    for (const char *command : {"01 00 00 12 c0", "02 08", "03 01", "04 01", "05 08"})
        EXPECT_TRUE(server.log.heard(command)) << command;
    EXPECT_EQ(reports_containing("line back"), 1u);
    EXPECT_EQ(reports_containing("line lost"), 1u);
    EXPECT_TRUE(drive([&] { return line->can_transmit(clock.now()); }));
}

TEST_F(Rfc2217LineTest, ClosesCleanlyAtTheEndEvenWithRepliesUnread)
{
    connect_and_agree();
    transmit_when_ready(0x41);
    transmit_when_ready(0xFF);
    // Replies the line has not read yet: a plain close would answer them with a reset.
    server.send_bytes(concat({sub({105, 9}), sub({107, 0x30})}));
    // A plain sleep instead of drive(), which would let the line read the replies. They have to be
    // waiting unread in its socket when it closes.
    std::this_thread::sleep_for(20ms);
    // Closing and reading must overlap, so restore() gets its own thread. Until the join that
    // thread uses only the line and this one only the server.
    std::thread closing([&] { line->restore(); });
    bool orderly = server.read_to_orderly_close();
    // Done before the join, so that a wait for the server's end of the connection inside restore()
    // can finish.
    server.hang_up();
    closing.join();
    EXPECT_TRUE(orderly);
    EXPECT_EQ(hex(server.log.data), "41 ff");
    EXPECT_FALSE(line->can_transmit(clock.now())) << "the line stays closed";
}

TEST_F(Rfc2217LineTest, ASilentServerGetsDataAfterTheSettleTime)
{
    make_line(server.port(), 100ms);
    ASSERT_TRUE(drive([&] { return server.log.heard_offer(); }));
    EXPECT_FALSE(line->can_transmit(clock.now()));
    transmit_when_ready(0x42);
    ASSERT_TRUE(drive([&] { return !server.log.data.empty(); }));
    EXPECT_EQ(hex(server.log.data), "42");
    EXPECT_EQ(reports, std::vector<std::string>{"COM1=rfc2217:127.0.0.1:" + server.port() +
                                                ": does not speak RFC 2217; used as a plain TCP "
                                                "line"});
}

// A plain TCP server that never answers the negotiation and sends soon after the connect.
TEST_F(Rfc2217LineTest, BytesSentDuringTheNegotiationReachTheProgramInOrder)
{
    make_line(server.port(), 200ms, true);
    ASSERT_TRUE(drive([&] { return server.connected(); }));
    server.send_bytes({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'});
    line->wait_until_ready(clock, 2s);
    ASSERT_TRUE(line->ready(clock.now()));
    EXPECT_EQ(reports_containing("does not speak RFC 2217; used as a plain TCP line"), 1u);

    // The program opens the port as the terminals do: the rate, the receiver enabled with
    // DTR and RTS still low, a byte that came in since dropped; then DTR and RTS raised.
    EXPECT_FALSE(line->receive(clock.now())) << "nothing for the UART to take ahead";
    line->configure(format_4800_8n1());
    line->set_modem_outputs({.dtr = false, .rts = false});
    EXPECT_FALSE(line->receive(clock.now())) << "nothing for the dropped byte to take";
    EXPECT_EQ(line->wait_hint(clock.now()).deadline, never) << "held bytes do not wake the machine";
    line->set_modem_outputs({.dtr = true, .rts = true});
    Bytes received;
    ASSERT_TRUE(drive([&] {
        while (auto byte = line->receive(clock.now()))
            received.push_back(*byte);
        return received.size() >= 8;
    }));
    EXPECT_EQ(std::string(received.begin(), received.end()), "ABCDEFGH");
    EXPECT_EQ(reports_containing("does not speak"), 1u) << "said once";
}

// A request to end the run while the server leaves the negotiation open: the line waits no
// longer, so the program's last bytes go out, and says nothing of an unanswered server.
TEST_F(Rfc2217LineTest, AnEndRequestedDuringTheNegotiationEndsItsWait)
{
    ASSERT_TRUE(drive([&] { return server.log.heard_offer(); }));
    EXPECT_FALSE(line->can_transmit(clock.now())) << "waits for the server's answer";
    watch_keyboard_for_esc(-1, [] { return true; });
    line->wait_until_ready(clock, 5s);
    stop_watching_keyboard();
    EXPECT_TRUE(line->can_transmit(clock.now()));
    transmit_when_ready(0x41);
    ASSERT_TRUE(drive([&] { return !server.log.data.empty(); }));
    EXPECT_EQ(hex(server.log.data), "41");
    EXPECT_TRUE(reports.empty()) << reports.front();
}

// A flood that the program does not read: the line takes a bounded part of it from the socket
// and leaves the rest there (and with the server), so memory stays flat; nothing is lost once
// the program reads again.
TEST_F(Rfc2217LineTest, AFloodNotReadStaysInTheSocketBeyondABoundedWindow)
{
    connect_and_agree();
    LineSettings fastest = format_4800_8n1();
    fastest.divisor = 1;  // 115200 bit/s: the read budget lets the line read fast
    line->configure(fastest);
    line->set_modem_outputs({.dtr = true, .rts = true});
    server.set_send_buffer(4096);
    Bytes flood(1 << 20);
    for (size_t index = 0; index < flood.size(); ++index)
        flood[index] = static_cast<uint8_t>(index % 251);  // never IAC: one byte each
    size_t sent = 0;
    const Nanos flood_end = clock.now() + 1500ms;
    Nanos last_progress = clock.now();
    while (clock.now() < flood_end && clock.now() - last_progress < 300ms) {
        const size_t taken = server.send_what_fits(std::span(flood).subspan(sent));
        if (taken > 0)
            last_progress = clock.now();
        sent += taken;
        line->modem_inputs(clock.now());  // the line runs; the program reads nothing
        std::this_thread::sleep_for(100us);
    }
    const int client = server.client_end();
    ASSERT_GE(client, 0);
    int in_client_socket = 0;
    ASSERT_EQ(ioctl(client, FIONREAD, &in_client_socket), 0);
    const size_t pulled = sent - server.unsent_here() - static_cast<size_t>(in_client_socket);
    EXPECT_LT(sent, flood.size()) << "the server was held back";
    EXPECT_GE(pulled, 1024u) << "the line did read";
    EXPECT_LE(pulled, 8192u) << "the line holds no more than its window of the flood";
    EXPECT_EQ(line->wait_hint(clock.now()).fd, -1) << "the socket is not watched while full";

    const size_t checked = 64 << 10;
    Bytes received;
    ASSERT_TRUE(drive(
        [&] {
            sent += server.send_what_fits(std::span(flood).subspan(sent));
            while (auto byte = line->receive(clock.now()))
                received.push_back(*byte);
            return received.size() >= checked;
        },
        20s));
    EXPECT_TRUE(std::equal(received.begin(), received.end(), flood.begin()))
        << "every byte, in order";
}

// Esc typed (or a break request) while the program's first reach for the line waits for a
// connect that stalls: the program gets the line, still connecting, and ends the run itself.
TEST(Rfc2217LineConnect, AnEndRequestedDuringAStalledConnectLeavesALineStillConnecting)
{
    test::StalledListener stalled;
    int looks = 0;
    watch_keyboard_for_esc(-1, [&] { return ++looks >= 3; });
    Result<std::unique_ptr<SerialLine>> opened = open_rfc2217_line(
        "127.0.0.1", std::to_string(stalled.port()), "COM1=rfc2217:127.0.0.1");
    stop_watching_keyboard();
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Looked at every step of the wait until the request came (a wait to the connect's limit
    // would look a hundred times), and once more after it.
    EXPECT_GE(looks, 3);
    EXPECT_LE(looks, 4) << "the wait ended at the request";
    HostClock clock;
    EXPECT_EQ(opened.value()->modem_inputs(clock.now()), ModemInputs{}) << "not connected";
    EXPECT_FALSE(opened.value()->can_transmit(clock.now()));
}

TEST(Rfc2217LineUnreachable, ReportsOnceAndKeepsTheLinesDown)
{
    // Binding to port 0 and closing again yields a port number that was free a moment ago, so a
    // connection to it is refused at once rather than timing out.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
    close(probe);  // nobody listens on this port now
    const std::string port = std::to_string(ntohs(address.sin_port));

    std::vector<std::string> reports;
    Rfc2217Options options;
    options.link.retry_interval = 20ms;
    options.report = [&](const std::string &text) { reports.push_back(text); };
    Rfc2217Line line("COM2=rfc2217:127.0.0.1:" + port, "127.0.0.1", port, options);
    HostClock clock;
    // At a retry interval of 20 ms this leaves time for up to about ten attempts, all of which
    // must share the single report checked below.
    line.wait_until_ready(clock, 200ms);  // several rounds
    EXPECT_FALSE(line.can_transmit(clock.now()));
    EXPECT_EQ(line.modem_inputs(clock.now()), ModemInputs{});
    // Between attempts there is no socket to poll, so the deadline is the only thing that can wake
    // the caller for the next one.
    EXPECT_EQ(line.wait_hint(clock.now()).fd, -1);
    EXPECT_NE(line.wait_hint(clock.now()).deadline, never) << "a retry is due";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0],
              "COM2=rfc2217:127.0.0.1:" + port + ": cannot connect (Connection refused); retrying");
}

}  // namespace
}  // namespace pc::host
