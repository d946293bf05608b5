// A line that gathers its writes, under the driver on the host machine's timing, on a virtual
// clock whose every sleep ends late by as much as a case says (a loaded host): the machine
// then catches up without sleeping, so without flushing what it gathered, and the line must
// still take a byte at the line's rate. A pseudo-terminal pair plays the line; its master is
// read only once the driver is done.

#include <gtest/gtest.h>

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

// The host machine's timing: batches of port accesses slept together, a lead, a lag.
constexpr MachineTiming host_timing{.io_access_cost = 1us,
                                    .io_sleep_batch = 4ms,
                                    .idle_status_polls = MachineTiming{}.idle_status_polls,
                                    .gather_writes = true,
                                    .clock_lead = 8ms,
                                    .clock_wake_margin = 2ms,
                                    .clock_max_lag = 100ms};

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

class GatheringLineOnLateHost : public testing::TestWithParam<Nanos> {
protected:
    void SetUp() override
    {
        Result<std::unique_ptr<TtyLine>> line = TtyLine::open(pty.slave_path(), "COM1", {});
        ASSERT_TRUE(line.ok()) << line.error();
        machine.attach_com_port(0, std::move(line.value()));
        install_machine(&machine);
        reset_async_globals();
    }

    void TearDown() override
    {
        Async_Close();
        install_machine(nullptr);
    }

    test::PtyPair pty;
    LateClock clock{GetParam()};
    sim::ScriptedKeyboard keyboard;
    sim::RecordingConsole console;
    sim::RecordingSpeaker speaker{clock};
    Machine machine{MachineParts{clock, keyboard, console, speaker}, host_timing};
};

TEST_P(GatheringLineOnLateHost, TakesEveryByteAtTheLineRate)
{
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    const std::vector<uint8_t> bytes = test::all_byte_values();
    const Nanos start = machine.now();
    for (size_t index = 0; index < bytes.size(); ++index)
        ASSERT_EQ(Async_Send(bytes[index]), 1) << "byte " << index << " not sent";
    // The last one has just gone into THR: the others took a character time each, as on a wire.
    EXPECT_LT(machine.now() - start, character_time(line_4800) * static_cast<int>(bytes.size()));
    EXPECT_TRUE(machine.drain_transmitters(1s).empty());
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

INSTANTIATE_TEST_SUITE_P(Lateness, GatheringLineOnLateHost,
                         testing::Values(Nanos{0}, Nanos{20ms}, Nanos{60ms}, Nanos{100ms}),
                         [](const testing::TestParamInfo<Nanos> &info) {
                             return "late_" + std::to_string(info.param / 1ms) + "ms";
                         });

}  // namespace
}  // namespace pc::host
