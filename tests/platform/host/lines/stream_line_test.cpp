// Host lines under the driver on the host machine's timing, on a virtual clock whose every
// sleep ends late by as much as a case says (a loaded host): the machine then catches up
// without sleeping, so without flushing what the line gathered, and the line must still take
// the bytes. A pseudo-terminal pair, whose master is read only once the driver is done, plays
// a line that takes everything at once; a device with an output queue of its own that drains
// in the host's time plays a serial adapter. A peer that takes nothing still makes the
// driver's wait run out, after its whole budget.

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/host/lines/line_test_helpers.h"
#include "platform/host/lines/tty_line.h"
#include "platform/line_timing.h"
#include "platform/machine/machine.h"
#include "platform/sim/sim_machine.h"
#include "serial/async.h"
#include "serial/async_reset.h"

namespace pc::host {
namespace {

using namespace std::chrono_literals;

const LineSettings line_4800{.divisor = 24, .data_bits = 8};

// The driver's transmitter wait: MaxInt status polls that find THR full.
constexpr int send_budget = 32767;

// Counts COM1's status polls that find THR full.
class FullThrPolls : public IoObserver {
public:
    void on_read(uint16_t port, uint8_t value, Nanos) override
    {
        constexpr uint8_t thr_empty = 0x20;
        if (port == 0x3F8 + UART_LSR && !(value & thr_empty))
            ++count;
    }
    void on_write(uint16_t, uint8_t, Nanos) override {}

    int count = 0;
};

// Virtual time that moves only by sleeps, each of which ends `lateness` after its deadline.
class LateClock : public Clock {
public:
    explicit LateClock(Nanos lateness) : m_lateness(lateness) {}
    Nanos now() const override { return m_now; }
    void sleep_until(Nanos deadline) override { m_now = std::max(m_now, deadline + m_lateness); }
    bool idle_until(Nanos deadline, std::span<IdleWatch>) override
    {
        if (deadline != never)
            sleep_until(deadline);
        return false;
    }

private:
    Nanos m_lateness;
    Nanos m_now = 1s;
};

// The driver on the host machine's timing over the late clock, its COM1 the case's line.
class LateHost : public testing::TestWithParam<Nanos> {
protected:
    void start(std::unique_ptr<SerialLine> line)
    {
        machine.attach_com_port(0, std::move(line));
        install_machine(&machine);
        reset_async_globals();
    }

    void TearDown() override
    {
        Async_Close();
        install_machine(nullptr);
    }

    // Sends every byte at 4800 baud, each one expected to go; the machine time they took.
    Nanos send_all(const std::vector<uint8_t> &bytes)
    {
        EXPECT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
        const Nanos start = machine.now();
        for (size_t index = 0; index < bytes.size(); ++index) {
            if (!Async_Send(bytes[index])) {
                ADD_FAILURE() << "byte " << index << " not sent";
                break;
            }
        }
        const Nanos took = machine.now() - start;
        EXPECT_TRUE(machine.drain_transmitters(1s).empty());
        return took;
    }

    LateClock clock{GetParam()};
    sim::ScriptedKeyboard keyboard;
    sim::RecordingConsole console;
    sim::RecordingSpeaker speaker{clock};
    Machine machine{MachineParts{clock, keyboard, console, speaker}, host_timing};
};

class GatheringLineOnLateHost : public LateHost {
protected:
    void SetUp() override
    {
        Result<std::unique_ptr<TtyLine>> line = TtyLine::open(pty.slave_path(), "COM1", {});
        ASSERT_TRUE(line.ok()) << line.error();
        start(std::move(line.value()));
    }

    test::PtyPair pty;
};

TEST_P(GatheringLineOnLateHost, TakesEveryByteAtTheLineRate)
{
    const std::vector<uint8_t> bytes = test::all_byte_values();
    const Nanos took = send_all(bytes);
    // The last one went into THR as the one before it started: a character time each before.
    EXPECT_LT(took, character_time(line_4800) * static_cast<int>(bytes.size()));
    EXPECT_EQ(pty.read_up_to(bytes.size()), bytes);
}

// A peer that reads nothing: the pseudo-terminal takes some kilobytes, then refuses, and the
// byte after those is not sent, after the wait's full budget.
TEST_P(GatheringLineOnLateHost, GivesUpOnAStalledPeerAfterTheWholeWait)
{
    ASSERT_EQ(Async_Open(0, 115200, 8, 1, 0, 0), 1);
    FullThrPolls polls;
    machine.set_io_observer(&polls);
    size_t sent = 0;
    for (polls.count = 0; sent < 100000 && Async_Send(static_cast<uint8_t>(sent)); ++sent)
        polls.count = 0;
    machine.set_io_observer(nullptr);
    EXPECT_GE(sent, 4096u) << "the pseudo-terminal's own room";
    EXPECT_LT(sent, 100000u) << "a peer that reads nothing stops the line";
    EXPECT_EQ(polls.count, send_budget);
}

// The same stalled peer, on a line that tells its user: the machine waited for it the whole
// second first, and the line names itself once, however many sends fail after.
class ReportingLineOnLateHost : public LateHost {
protected:
    void SetUp() override
    {
        // The machine, and the line with it, outlive this class's members.
        auto report = [reports = reports](const std::string &news) { reports->push_back(news); };
        Result<std::unique_ptr<TtyLine>> line = TtyLine::open(pty.slave_path(), "COM1", report);
        ASSERT_TRUE(line.ok()) << line.error();
        start(std::move(line.value()));
    }

    test::PtyPair pty;
    std::shared_ptr<std::vector<std::string>> reports =
        std::make_shared<std::vector<std::string>>();
};

TEST_P(ReportingLineOnLateHost, NamesAStalledPeerOnceTheMachineHasWaitedForIt)
{
    ASSERT_EQ(Async_Open(0, 115200, 8, 1, 0, 0), 1);
    size_t sent = 0;
    while (sent < 100000 && Async_Send(static_cast<uint8_t>(sent)))
        ++sent;
    const Nanos failed_at = machine.now();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Async_Send('x'), 0);
    EXPECT_LT(machine.now() - failed_at, 1s) << "not waited for again, a second each";
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_EQ(reports->at(0), "COM1: took no byte for 1 s; sends may fail until it takes one");
}

INSTANTIATE_TEST_SUITE_P(Lateness, ReportingLineOnLateHost, testing::Values(0ms, 20ms));

// A device with an output queue of its own, as a serial adapter has: the bytes written wait
// in a socket pair, and the wire takes one per character time of the host's clock (the clock
// beneath the machine's), so the queue drains in the host's time while the machine catches up.
class QueuedDeviceLine final : public StreamLine {
public:
    static std::unique_ptr<QueuedDeviceLine> make(const Clock &host)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
            return nullptr;
        return std::unique_ptr<QueuedDeviceLine>(new QueuedDeviceLine(ends, host));
    }

    void configure(const LineSettings &settings) override
    {
        m_character = character_time(settings);
        set_line_format(settings);
    }
    void set_modem_outputs(ModemOutputs) override {}
    ModemInputs modem_inputs(Nanos) override { return {}; }

    // Every way in which the line writes to the device, each followed by a look at its queue.
    bool can_transmit(Nanos now) override
    {
        const bool room = StreamLine::can_transmit(now);
        look_at_queue();
        return room;
    }
    void transmit(uint8_t byte, Nanos now) override
    {
        StreamLine::transmit(byte, now);
        look_at_queue();
    }
    void flush() override
    {
        StreamLine::flush();
        look_at_queue();
    }

    // What the wire has carried, once the queue has drained in the host's time.
    std::vector<uint8_t> wire() const { return m_wire; }
    // The most the device's queue held right after the line wrote to it.
    int most_queued() const { return m_most_queued; }
    void drain_all()
    {
        uint8_t byte = 0;
        while (::read(m_peer.get(), &byte, 1) == 1)
            m_wire.push_back(byte);
    }

private:
    QueuedDeviceLine(const int (&ends)[2], const Clock &host)
        : StreamLine(Fd(ends[0]), "COM1", {}), m_peer(ends[1]), m_host(host)
    {
    }

    Fd reopen(Nanos) override { return Fd{}; }

    std::optional<int> unsent_bytes() override { return queued(); }

    void look_at_queue()
    {
        if (const std::optional<int> now = queued())
            m_most_queued = std::max(m_most_queued, *now);
    }

    // The wire takes what it had time for since it last looked; the rest is still queued.
    std::optional<int> queued()
    {
        const Nanos now = m_host.now();
        uint8_t byte = 0;
        while (m_wire_free_at + m_character <= now && ::read(m_peer.get(), &byte, 1) == 1) {
            m_wire.push_back(byte);
            m_wire_free_at += m_character;
        }
        int queued = 0;
        if (::ioctl(m_peer.get(), FIONREAD, &queued) != 0)
            return std::nullopt;
        if (queued == 0)
            m_wire_free_at = std::max(m_wire_free_at, now);
        return queued;
    }

    Fd m_peer;
    const Clock &m_host;
    Nanos m_character{1ms};
    Nanos m_wire_free_at{0};
    std::vector<uint8_t> m_wire;
    int m_most_queued = 0;
};

class DeviceQueueOnLateHost : public LateHost {
protected:
    void SetUp() override
    {
        std::unique_ptr<QueuedDeviceLine> made = QueuedDeviceLine::make(clock);
        ASSERT_TRUE(made);
        line = made.get();
        start(std::move(made));
    }

    QueuedDeviceLine *line = nullptr;
};

TEST_P(DeviceQueueOnLateHost, TakesEveryByteWhileItsQueueDrainsInTheHostsTime)
{
    const std::vector<uint8_t> bytes = test::all_byte_values();
    send_all(bytes);
    line->drain_all();
    EXPECT_EQ(line->wire(), bytes);
}

// However late the host, the device never holds more than the line's allowance (the byte on
// the wire and the time's worth of bytes that may wait beyond it) and the byte it took last.
TEST_P(DeviceQueueOnLateHost, NeverHoldsMoreThanTheAllowance)
{
    send_all(test::all_byte_values());
    const auto allowance = max_host_queue + host_queue_time / character_time(line_4800);
    EXPECT_GT(line->most_queued(), 1) << "the queue was used";
    EXPECT_LE(line->most_queued(), static_cast<int>(allowance) + 1);
}

const auto lateness_cases = testing::Values(Nanos{0}, Nanos{20ms}, Nanos{60ms}, Nanos{100ms});
const auto lateness_name = [](const testing::TestParamInfo<Nanos> &info) {
    return "late_" + std::to_string(info.param / 1ms) + "ms";
};
INSTANTIATE_TEST_SUITE_P(Lateness, GatheringLineOnLateHost, lateness_cases, lateness_name);
INSTANTIATE_TEST_SUITE_P(Lateness, DeviceQueueOnLateHost, lateness_cases, lateness_name);

}  // namespace
}  // namespace pc::host
