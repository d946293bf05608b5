#pragma once
// The driver's tests run on the simulated PC. Each case gets a fresh machine and a driver whose
// globals are back at their start values; every port access is recorded with the state of the
// processor's interrupt flag at that moment.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "platform/sim/sim_machine.h"
#include "serial/async.h"
#include "serial/async_reset.h"

namespace async_test {

using pc::Nanos;
using pc::sim::ScriptedLine;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Trace = std::vector<std::string>;

inline constexpr uint16_t com1 = 0x3F8;
inline constexpr uint16_t com2 = 0x2F8;

// One access as "w 3FB=80" or "r 3FD", with " off" when processor interrupts were disabled:
// short enough to read a whole trace in a failure message.
std::string access_text(bool write, uint16_t port, uint8_t value = 0, bool interrupts_on = true);

// Notes each access with the interrupt flag, and passes it on to the machine's own record.
class TraceRecorder : public pc::IoObserver {
public:
    explicit TraceRecorder(pc::sim::SimMachine &sim) : m_sim(sim) {}
    void on_read(uint16_t port, uint8_t value, Nanos when) override;
    void on_write(uint16_t port, uint8_t value, Nanos when) override;
    const Trace &trace() const { return m_trace; }
    void clear() { m_trace.clear(); }

private:
    pc::sim::SimMachine &m_sim;
    Trace m_trace;
};

// A device that answers with the register values a case sets and can keep one status bit off
// for a given number of reads: a UART with a stuck transmitter, a modem that raises CTS late,
// a chip that is not an 8250.
class FakeUart : public pc::IoDevice {
public:
    uint8_t regs[8] = {0, 0, 0x01, 0, 0, 0x60, 0, 0};  // IIR: no interrupt; LSR: THRE, TEMT

    // From now on register `reg` reads without `bit` for its next `reads` reads.
    void hold_bit_off(uint16_t reg, uint8_t bit, long reads);

    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;

private:
    uint16_t m_late_reg = 0;
    uint8_t m_late_bit = 0;
    long m_late_reads_left = 0;
};

class AsyncTest : public ::testing::Test {
protected:
    AsyncTest();

    // Opens COM`index + 1` with 8N1 and no CTS wait; the trace starts empty after it.
    void open_quietly(int16_t index, int32_t rate = 115200);

    const Trace &trace() const { return recorder.trace(); }
    void clear_trace() { recorder.clear(); }
    long count(const std::string &access) const;
    // Lets machine time pass with interrupts taken, as a program's timer wait does.
    void wait_for(Nanos duration) { sim.machine().wait(duration); }

    pc::sim::SimMachine sim;  // installed as the machine the services run on
    TraceRecorder recorder{sim};
};

// The indices shared with the interrupt routine are volatile; the checks read plain copies.
inline int16_t head() { return Async_Buffer_Head; }
inline int16_t tail() { return Async_Buffer_Tail; }
inline int16_t used() { return Async_Buffer_Used; }

// One character of 8N1 at `rate`: start, eight data bits, stop.
inline Nanos character_time(int32_t rate) { return Nanos(10'000'000'000LL / rate); }

// Takes bytes the way the terminals do, one per keyboard poll, until `want` bytes came or
// `limit` of machine time passed.
std::vector<uint8_t> receive_polling(pc::sim::SimMachine &sim, size_t want, Nanos limit);

std::vector<uint8_t> numbered_bytes(size_t count);

// Takes what the ring buffer holds, at most `most` bytes. Bounded by the ring's size as well:
// nothing arrives while it is taken, so a ring that yields more is broken, and the test fails
// on the bytes instead of looping for ever.
std::vector<uint8_t> take_received(size_t most = SIZE_MAX);

}  // namespace async_test
