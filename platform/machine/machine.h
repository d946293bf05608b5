#pragma once
// The virtual PC behind the services of platform/dos.h: an I/O bus with up to four 8250 UARTs
// and the master 8259, the processor's interrupt flag, the vector table, the BIOS data area,
// and the keyboard, console and speaker backends, all on one clock.
//
// Every service, on entry, charges its machine time, brings the devices up to the present, and
// delivers a pending interrupt when the flag is set, with the flag saved and cleared around the
// handler and restored after it, as INT/IRET do.
// The host machine and the simulated machine are this same class with other parts plugged in.
//
// The functions that every poll, received byte and wake-up passes through (here, in the
// devices, the host clock and the keyboard) are marked [[gnu::hot]]: the compiler puts them
// together in the text, so a wake-up after a sleep, with caches and TLB cold, touches a few
// pages of code instead of one per function.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/devices/io_device.h"
#include "platform/keyboard.h"
#include "platform/line_trace.h"
#include "platform/serial_line.h"
#include "platform/speaker.h"
#include "platform/wait_hint.h"

namespace pc {

using InterruptHandler = void (*)();

// The BIOS data area at segment 0x0040: 256 bytes held as words (little-endian on the PC; the
// host's order here, read only through word pointers).
inline constexpr uint16_t bios_data_segment = 0x0040;
inline constexpr uint16_t bios_equipment_offset = 0x10;
using BiosDataArea = std::array<uint16_t, 128>;

// Sees every port access, for the simulated machine's record.
class IoObserver {
public:
    virtual ~IoObserver() = default;
    virtual void on_read(uint16_t port, uint8_t value, Nanos when) = 0;
    virtual void on_write(uint16_t port, uint8_t value, Nanos when) = 0;
};

struct MachineParts {
    Clock &clock;
    Keyboard &keyboard;
    Console &console;
    Speaker &speaker;
};

// The largest receive ring a program's driver keeps, in bytes (the driver's tests check its
// own limit against it): the idle rule below must outlast a ring this full.
inline constexpr int largest_receive_ring = 4096;

// The idle rule: empty keyboard polls in a row before the machine idles. A program's loop may
// take one byte from its receive ring per keyboard poll and call no other service (a capture
// with nothing to show), so the run of polls must outlast what the ring can hold, and the ring
// holds no more than the UARTs received since the machine last idled (it was empty then: the
// loop had emptied it), nor more than the largest ring. The run therefore lasts `base` polls
// and `per_byte` more for each such byte, counting no more bytes than the largest ring holds.
// `per_byte` leaves room for a loop that polls the keyboard up to that often per byte it takes;
// such a loop has emptied the ring after `per_byte` polls per byte received, so the bytes alone
// bound the run, and the base is a margin of one more byte's polls. (Every poll of the run
// costs the program's loop a pass; a terminal makes the whole run for each byte it shows.)
struct IdleRule {
    int base = 4;
    int per_byte = 4;

    // The empty polls allowed before the machine idles, `received` bytes after it last idled.
    constexpr int polls_allowed(uint64_t received) const
    {
        const uint64_t counted = std::min<uint64_t>(received, largest_receive_ring);
        return base + per_byte * static_cast<int>(counted);
    }
};
static_assert(IdleRule{}.polls_allowed(largest_receive_ring) >= largest_receive_ring,
              "a loop that takes a byte per poll empties a full ring of the largest size");

// The driver's transmit wait reads LSR up to this many times for THR to empty, and gives the
// byte up then (the driver's tests check its budget against it). A run of such reads whose end
// comes within the budget is answered at once (MachineTiming::answer_transmit_waits).
inline constexpr long transmit_wait_reads = 32767;

struct MachineTiming {
    Nanos io_access_cost = std::chrono::microseconds(1);  // one ISA bus cycle, about
    Nanos io_sleep_batch = std::chrono::milliseconds(1);  // run ahead this far, then sleep
    IdleRule idle_rule{};
    // Status reads of a UART's LSR while THR holds a byte behind the one shifting out move the
    // machine's time to the moment THR is offered to the line, as that many reads would: the
    // program sees what its reads would have shown (see Machine::port_read).
    bool answer_transmit_waits = true;
    // A line that refuses a byte only because its host is late (SerialLine::late_only_by_host)
    // is waited for at the status read, up to this long, as a wire would have taken the byte
    // at the line rate; a line that takes nothing for that long then lets the program's wait
    // run out as its reads would, and is not waited for again until it takes a byte.
    Nanos late_line_limit = std::chrono::seconds(1);
    // How far the machine's time may run ahead of the clock, and fall behind it after a late
    // wake-up (machine_clock.h). None on the simulated machine: its clock is the machine's.
    // Screen text and line bytes written between two waits of the host go out in one write
    // each, before the wait.
    bool gather_writes = false;
    Nanos clock_lead{0};
    Nanos clock_wake_margin{0};
    Nanos clock_max_lag{0};
};

// The machine on the host's clock. Each wake-up from a sleep costs the host more than ten
// thousand port accesses, so the port accesses' cost is slept in batches of a few
// milliseconds, and the machine's time may run up to 16 ms ahead of the clock (several
// characters per wake-up, a device's own queue holding them for the wire; less than the look
// interval of wait_hint.h, so that the waits, not looks between them, find what arrived) and
// fall behind it after a wake-up that came late, to catch up without losing a character time
// (machine_clock.h).
inline constexpr MachineTiming host_timing{.io_access_cost = std::chrono::microseconds(1),
                                           .io_sleep_batch = std::chrono::milliseconds(4),
                                           .idle_rule = IdleRule{},
                                           .gather_writes = true,
                                           .clock_lead = std::chrono::milliseconds(16),
                                           .clock_wake_margin = std::chrono::milliseconds(2),
                                           .clock_max_lag = std::chrono::milliseconds(100)};
static_assert(host_timing.clock_lead < empty_look_interval,
              "the machine runs ahead of the clock by less than a look interval");
static_assert(host_timing.clock_wake_margin <= host_timing.clock_lead,
              "a wake-up on time leaves the machine within its lead");

// The standard COM port addresses and interrupt lines of a PC.
struct ComPortLayout {
    uint16_t base;
    int irq;
};
inline constexpr std::array<ComPortLayout, 4> standard_com_ports{
    {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}}};

class Machine {
public:
    explicit Machine(MachineParts parts, MachineTiming timing = {});
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // --- Configuration, before the program starts -------------------------------------------
    // Puts an 8250 at the standard address of COM`index + 1`, wired to its interrupt line,
    // with `line` behind it, and lists it in the BIOS table and the equipment word.
    void attach_com_port(int index, std::unique_ptr<SerialLine> line);
    // The same, with the line opened at the program's first access to the port's registers:
    // nothing touches it before. A line that cannot be had then leaves the port reading as
    // an empty bus, as a card that does not answer; the BIOS lists the port all the same.
    void attach_com_port(int index, SerialLineOpener opener);
    // Claims ports [first, first + count) for `device` (owned by the caller).
    void attach_device(uint16_t first, uint16_t count, IoDevice &device);
    // Writes the BIOS COM table entry and the equipment word's port count directly, as a BIOS
    // may list what is not there.
    void set_bios_com_address(int index, uint16_t base);
    void set_bios_serial_port_count(int count);
    // This machine's BIOS data area: in the far-memory window while the machine is installed,
    // in the machine otherwise.
    std::span<uint16_t, 128> bios_data_area();
    void add_wake_fd(int fd);  // a descriptor that ends an idle wait (the break-request pipe)
    void set_io_observer(IoObserver *observer);
    // Records every COM port's line in `trace` (owned by the caller; none: off, the default).
    void set_line_trace(LineTrace *trace);

    // --- Services -----------------------------------------------------------------------------
    uint8_t port_read(uint16_t port);
    void port_write(uint16_t port, uint8_t value);
    void set_interrupt_flag(bool enabled);
    bool interrupt_flag() const;
    InterruptHandler vector(int number);
    void set_vector(int number, InterruptHandler handler);
    uint16_t equipment_word();
    bool key_waiting();
    uint8_t read_key();  // waits for a key, taking interrupts meanwhile
    bool console_write(std::span<const uint8_t> bytes);
    bool console_is_screen() const;
    void start_tone(unsigned frequency);
    void stop_tone();
    void wait(Nanos duration);  // the interval timer wait; interrupts are taken meanwhile
    // The program has ended: as a real UART goes on after it, let every port send the byte
    // still in its holding and shift registers, for at most `limit` (a line that takes nothing).
    // Returns the ports (0 for COM1) whose bytes the line did not take by then.
    std::vector<int> drain_transmitters(Nanos limit);
    // The program's end, in the trace if there is one, which is written out.
    void trace_program_end();

    // Status reads that moving the machine's time on to THR's offer stood for, so far.
    long transmit_reads_passed() const;

    Clock &clock() const;  // the machine's own time (machine_clock.h)
    Nanos now() const;

private:
    friend void install_machine(Machine *machine);
    std::span<uint16_t, 128> bios_data_area_in_machine();
    uint8_t port_read_in_full(uint16_t port);
    void list_com_port(int index);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

namespace detail {
extern Machine *g_installed_machine;
[[noreturn]] void abort_without_machine();
}  // namespace detail

// The machine the services of platform/dos.h run on: installed by the host start-up or by the
// simulated machine, before the program starts. Inline: a port access is the busiest service.
inline Machine &machine()
{
    if (!detail::g_installed_machine)
        detail::abort_without_machine();
    return *detail::g_installed_machine;
}
// Installs `machine` (or none): its BIOS data area moves into the far-memory window, and the
// one installed before takes its own back.
void install_machine(Machine *machine);

// The PC's memory at segment 0x0040 as far pointers (MK_FP) reach it. Far pointers are made
// before any machine exists (the driver's pointer to the COM table is an initialised global),
// so they all point into this one window, and the installed machine's BIOS data area is what
// the window holds while that machine is installed.
std::span<uint16_t, 128> far_memory_window();

}  // namespace pc
