// The whole path in real time: the driver on the host machine, its COM1 the tty backend on a
// pseudo-terminal pair the test holds. A pseudo-terminal moves bytes at once, so every pause
// seen here is the UART model pacing the line at the programmed rate.

#include <chrono>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "platform/host/lines/driver_on_host.h"
#include "platform/host/lines/line_test_helpers.h"
#include "platform/host/lines/tty_line.h"
#include "platform/host/process/host_clock.h"
#include "platform/machine/machine.h"
#include "platform/sim/sim_machine.h"
#include "serial/async.h"

#undef main  // dos.h renames the programs' entry

namespace pc::host {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t transmitter_empty = 0x40;  // LSR: THR and the shift register both empty

// Start, eight data bits, stop: ten bits per byte.
Nanos line_time(size_t bytes, uint32_t rate)
{
    return Nanos(std::chrono::seconds(1)) * static_cast<int64_t>(bytes * 10) / rate;
}

double seconds_of(Nanos duration) { return std::chrono::duration<double>(duration).count(); }

class MachineOnPty : public test::DriverOnHost {
protected:
    void SetUp() override
    {
        Result<std::unique_ptr<TtyLine>> line = TtyLine::open(pty.slave_path(), "COM1", {});
        ASSERT_TRUE(line.ok()) << line.error();
        machine.attach_com_port(0, std::move(line.value()));
        start();
    }

    test::PtyPair pty;
};

TEST_F(MachineOnPty, ProgramsTheHostLineAsTheDriverProgramsTheUart)
{
    for (int32_t rate : {4800, 1200, 2000}) {
        ASSERT_EQ(Async_Open(0, rate, 8, 1, 0, 0), 1);
        const std::optional<TtyRate> applied = read_tty_rate(pty.master());
        ASSERT_TRUE(applied);
        EXPECT_EQ(applied->output, rate == 2000 ? 1986u : uint32_t(rate));  // divisor 58
        EXPECT_EQ(pty.attributes().c_lflag & (ICANON | ECHO), 0u);
    }
}

TEST_F(MachineOnPty, SendsAThousandBytesPacedAtTheLineRate)
{
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    std::vector<uint8_t> bytes(1000);
    for (size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = static_cast<uint8_t>(index * 31 + 7);

    const Nanos start = clock.now();
    for (uint8_t byte : bytes)
        ASSERT_EQ(Async_Send(byte), 1);
    const Nanos took = clock.now() - start;

    // Never faster than the line; a line that stalls is slower by far. (How close to the
    // line's time it comes is a figure of the benchmarks: a busy host's late wake-up is no
    // fault.)
    const Nanos expected = line_time(bytes.size(), 4800);
    EXPECT_GE(seconds_of(took), seconds_of(expected) * 0.98);
    EXPECT_LE(seconds_of(took), seconds_of(expected) * 1.25);

    // The last byte still waits in THR; the UART moves it on as the program polls.
    const uint16_t lsr = 0x3F8 + UART_LSR;
    for (int poll = 0; poll < 100000 && !(inportb(lsr) & transmitter_empty); ++poll) {
    }
    EXPECT_EQ(pty.read_up_to(bytes.size()), bytes);
}

TEST_F(MachineOnPty, TakesABurstFromThePeerAtTheProgrammedRate)
{
    ASSERT_EQ(Async_Open(0, 4800, 8, 1, 0, 0), 1);
    const std::vector<uint8_t> burst = test::all_byte_values();
    pty.write_all(burst);

    std::vector<uint8_t> received;
    Nanos first{0};
    Nanos last{0};
    const Nanos give_up = clock.now() + 3s;
    while (received.size() < burst.size() && clock.now() < give_up) {
        kbhit();  // a platform service: the UART's interrupt is taken here
        uint8_t byte = 0;
        if (!Async_Receive(&byte))
            continue;
        last = clock.now();
        if (received.empty())
            first = last;
        received.push_back(byte);
    }
    EXPECT_EQ(received, burst);
    const Nanos expected = line_time(burst.size() - 1, 4800);
    EXPECT_GE(seconds_of(last - first), seconds_of(expected) * 0.98);
    EXPECT_LE(seconds_of(last - first), seconds_of(expected) * 1.25);
}

}  // namespace
}  // namespace pc::host
