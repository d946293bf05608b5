#include "platform/machine/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/devices/io_bus.h"
#include "platform/devices/pic8259.h"
#include "platform/devices/uart8250.h"
#include "platform/machine/machine_clock.h"

namespace pc {

namespace {

constexpr int vector_count = 256;
constexpr int com_port_count = static_cast<int>(standard_com_ports.size());
constexpr uint16_t serial_count_shift = 9;  // equipment word bits 9-11
constexpr uint16_t serial_count_mask = 0x7 << serial_count_shift;
constexpr int max_interrupts_per_entry = 64;  // a guard against a handler that never ends it
// How far a run of port accesses goes on the time it last read from the clock: machine time,
// which a host that runs ahead of its clock spends in a few microseconds of real time.
constexpr Nanos clock_look_interval = std::chrono::microseconds(64);
// A run of empty keyboard polls looks at the clock, the devices and the keyboard at every
// key_look_stride-th poll; the polls between answer at once that no key is waiting. (A terminal
// makes thousands of them between two received bytes, and a look costs a clock read or two.)
constexpr int key_look_stride = 16;
// Of those looks, every key_clock_stride-th reads the clock and brings the devices up to it;
// the others take pending interrupts and ask the keyboard on the time last read. (The run takes
// a few microseconds of the host's time, in which the devices have nothing to do.)
constexpr int key_clock_stride = 256;
// A run of empty polls this long says the program has nothing more to show for now: what it
// wrote since the last wait goes out then, not only once the machine idles (the screen shows a
// received byte without the rest of the run before it).
constexpr int write_out_polls = key_look_stride + 1;  // the run's second look
// Screen text gathered between two waits goes out at this size at the latest.
constexpr size_t screen_gather_limit = 4096;

BiosDataArea g_far_memory_window{};

void unhandled_interrupt() {}

enum class Service { key_status, other };  // port accesses have their own entry

}  // namespace

Machine *detail::g_installed_machine = nullptr;

void detail::abort_without_machine()
{
    std::fputs("a platform service was called before the machine was installed\n", stderr);
    std::abort();
}

std::span<uint16_t, 128> far_memory_window() { return g_far_memory_window; }

struct Machine::Impl {
    // The reads of a UART's LSR since the program last wrote to the UART (the driver writes
    // MCR before each transmit wait): those the program made, and those that moving the
    // machine's time on stood for. Past the driver's budget, the reads it would not have made
    // are answered as the last one, at no cost, so that its wait ends as the reads would have
    // ended it.
    struct TransmitWait {
        long made = 0;
        long passed = 0;
        long answered = 0;  // of the passed ones, answered once the budget was spent
        long counted() const { return made + passed; }
        // A read past the budget, to be answered as the last one (as many as were passed).
        bool answer_past_budget()
        {
            if (answered == passed || counted() < transmit_wait_reads)
                return false;
            ++answered;
            return true;
        }
        // Whether the reads needed to reach `event` from `from` fit in the budget.
        bool reaches(Nanos event, Nanos from, Nanos cost) const;
    };

    // A COM port on the bus. Until its UART is there it claims the port's addresses itself and
    // opens the line at the first access; the UART then takes the addresses over.
    struct ComPort final : IoDevice {
        Impl *machine = nullptr;
        ComPortLayout layout{};
        SerialLineOpener opener;
        std::unique_ptr<SerialLine> line;
        std::unique_ptr<Uart8250> uart;
        TransmitWait wait;
        bool late_limit_spent = false;  // the line took nothing for the whole limit

        uint8_t io_read(uint16_t offset) override
        {
            return open() ? uart->io_read(offset) : IoBus::floating_bus;
        }
        void io_write(uint16_t offset, uint8_t value) override
        {
            if (open())
                uart->io_write(offset, value);
        }
        bool open();
    };

    Impl(MachineParts parts, MachineTiming timing)
        : parts(parts),
          timing(timing),
          clock(parts.clock,
                ClockSlack{.lead = timing.clock_lead,
                           .wake_margin = timing.clock_wake_margin,
                           .max_lag = timing.clock_max_lag},
                [this] { write_out(); })
    {
        vectors.fill(unhandled_interrupt);
        bus.attach(Pic8259::first_port, Pic8259::port_count, pic);
    }

    Nanos now() const { return clock.now(); }
    void write_out();
    ComPort &com_port(int index);
    void install_uart(ComPort &port, std::unique_ptr<SerialLine> line);
    bool enter_service(Service service) { return enter_service_at(service, now()); }
    bool enter_service_at(Service service, Nanos current);
    bool between_key_looks();
    bool enter_key_look();
    bool take_pending_interrupts();
    bool interrupt_due() const { return interrupt_flag && pic.pending_line() != Pic8259::no_line; }
    bool charge_plain_access();
    bool charge_repeated_read(uint16_t port);
    void remember_read(uint16_t port, uint8_t value);
    void forget_read() { repeated_port = no_repeated_port; }
    ComPort *uart_port_at(uint16_t port);
    bool transmit_event_known(uint16_t port) const;
    void move_to_transmit_event();
    bool late_line_at(uint16_t port) const;
    void wait_for_late_line();
    void finish_port_entry();
    void look_at_clock();
    bool transmitter_held() const;
    Nanos sleep_off_io_cost(Nanos current);
    Nanos next_device_event(Nanos current) const;
    Nanos trace_deadline() const { return trace ? trace->next_tick() : never; }
    void advance_devices(Nanos current);
    bool deliver_interrupts();
    void call_handler(int line);
    WaitHint watch_uarts(Nanos current, std::vector<IdleWatch> &watch,
                         std::vector<Uart8250 *> &watched) const;
    enum class WaitKind { idle, busy };  // nothing to do, or sleeping off port access time
    std::optional<Nanos> idle_on(Nanos deadline, Nanos current, WaitKind kind = WaitKind::idle);
    Nanos idle_for_input() { return wait_for_input(never, WaitKind::idle); }
    Nanos wait_for_input(Nanos deadline, WaitKind kind);
    void idle_until(Nanos end);
    std::optional<Nanos> idle_poll(bool key_found, bool delivered);
    uint64_t bytes_received() const;

    MachineParts parts;
    MachineTiming timing;
    MachineClock clock;
    IoBus bus;
    Pic8259 pic;
    std::array<ComPort, 4> com_ports;
    std::vector<Uart8250 *> uarts;
    BiosDataArea bios{};  // while the machine is not installed; see install_machine()
    std::array<InterruptHandler, vector_count> vectors{};
    bool interrupt_flag = true;  // DOS starts a program with interrupts enabled
    Nanos entered_at{0};         // the time the last service brought the devices up to
    Nanos io_deadline{0};
    Nanos next_clock_look{0};
    // The port last read and what it read, while reading it again would change nothing and
    // find the same (IoDevice::read_is_repeatable): forgotten at any other access, service
    // or look at the clock.
    static constexpr uint32_t no_repeated_port = 0x10000;
    uint32_t repeated_port = no_repeated_port;
    uint8_t repeated_value = 0;
    // When the repeated read is a UART's LSR: that port's transmit wait, and when THR is
    // offered to the line (never: not known, or not to be answered at once).
    TransmitWait *repeated_wait = nullptr;
    Nanos repeated_until = never;
    long reads_passed = 0;  // by every move to THR's offer so far
    bool sleep_at_next_look = false;
    ComPort *late_line = nullptr;  // its LSR read last found THR held by a late host
    int empty_key_polls = 0;
    // The idle rule's count for the run of empty polls now, and the UARTs' bytes received
    // when the machine last idled by it.
    int idle_polls_allowed = 0;
    uint64_t received_at_idle = 0;
    std::vector<IdleWatch> wake_fds;
    // An idle wait's descriptors, and the UARTs whose lines are among them; kept from wait to
    // wait, so that waiting allocates nothing.
    std::vector<IdleWatch> idle_watch;
    std::vector<Uart8250 *> idle_watched;
    IoObserver *observer = nullptr;
    LineTrace *trace = nullptr;
    std::vector<uint8_t> screen_text;  // written since the last wait, when gathering
    // The screen text a program writes first after the machine woke from an idle (by the idle
    // rule, and waited: not a wait passed within the clock's lead) goes out at its next
    // keyboard poll, not at the run's end: the byte that woke the machine is shown at once, and
    // what a terminal prints for it in one pass (a byte, a space) in one write. What it writes
    // later in the run gathers as before, until the next wait. A wait for a line that gathers
    // a stream (it reads at a time of the host's, several bytes at once) is no such wake-up:
    // the stream's bytes keep one screen write per wake-up.
    bool waited_for_stream = false;  // the last idle wait ended at a stream's read
    enum class TextAfterIdle { none, awaited, due };
    TextAfterIdle text_after_idle = TextAfterIdle::none;
};

// --- COM ports --------------------------------------------------------------------------------

Machine::Impl::ComPort &Machine::Impl::com_port(int index)
{
    ComPort &port = com_ports.at(static_cast<size_t>(index));
    port.machine = this;
    port.layout = standard_com_ports[static_cast<size_t>(index)];
    return port;
}

// The UART claims the port's addresses over the ComPort's claim (a later claim wins), so the
// program's accesses reach it directly from then on.
void Machine::Impl::install_uart(ComPort &port, std::unique_ptr<SerialLine> line)
{
    port.line = std::move(line);
    if (timing.gather_writes)
        port.line->gather_writes();
    port.uart = std::make_unique<Uart8250>(clock, *port.line, pic, port.layout.irq);
    uarts.push_back(port.uart.get());
    port.uart->set_trace(trace, static_cast<int>(&port - com_ports.data()));
    bus.attach(port.layout.base, Uart8250::port_count, *port.uart);
}

// Runs inside a bus access, which has already found its device: the new claim serves the next
// one.
bool Machine::Impl::ComPort::open()
{
    if (opener) {
        std::unique_ptr<SerialLine> opened = std::exchange(opener, nullptr)();
        if (opened)
            machine->install_uart(*this, std::move(opened));
    }
    return uart != nullptr;
}

// --- Service entry ----------------------------------------------------------------------------

// Every service: its machine time, the devices up to now (`current`, read from the clock just
// before), pending interrupts taken. Returns whether an interrupt was delivered.
[[gnu::hot]] bool Machine::Impl::enter_service_at(Service service, Nanos current)
{
    if (service != Service::key_status)
        empty_key_polls = 0;
    entered_at = current;
    advance_devices(current);
    return take_pending_interrupts();
}

// A keyboard poll between two looks of a run of empty ones: it counts towards the idle rule
// and finds no key.
[[gnu::hot]] bool Machine::Impl::between_key_looks()
{
    if (empty_key_polls % key_look_stride == 0 || empty_key_polls >= idle_polls_allowed)
        return false;
    ++empty_key_polls;
    return true;
}

// A look of a run of empty keyboard polls. Returns whether an interrupt was delivered.
[[gnu::hot]] bool Machine::Impl::enter_key_look()
{
    if (empty_key_polls % key_clock_stride == 0)
        return enter_service(Service::key_status);
    return take_pending_interrupts();
}

[[gnu::hot]] bool Machine::Impl::take_pending_interrupts()
{
    if (!interrupt_due())
        return false;  // the common case, kept out of the loop below
    return deliver_interrupts();
}

// A port access's machine time. True when that is all its entry has to do: no look at the
// clock is due, no interrupt waits to be taken and no observer wants to see it.
inline bool Machine::Impl::charge_plain_access()
{
    empty_key_polls = 0;
    io_deadline += timing.io_access_cost;
    return io_deadline < next_clock_look && !interrupt_due() && !observer;
}

// A read of the port read last, with nothing between (the status poll): its machine time, and
// true when it may take the value read last, since no look at the clock is due either. The
// run's first read set the count of empty keyboard polls to none, and the keyboard poll after a
// port access is a look at the devices (enter_key_look at a count of none), which ends the run:
// so the count still holds, and the loop of a transmit wait stores only the machine's time
// and its count of reads. A read of LSR while THR waits for a known offer takes the path of
// port_read instead, and one past the driver's budget is answered at no cost (TransmitWait).
inline bool Machine::Impl::charge_repeated_read(uint16_t port)
{
    if (port != repeated_port)
        return false;
    if (repeated_wait) {
        if (repeated_wait->answer_past_budget()) [[unlikely]]
            return true;  // a read the driver would not have made
        if (repeated_until != never) [[unlikely]]
            return false;  // the time moves on to THR's offer: see port_read
    }
    if (io_deadline + timing.io_access_cost >= next_clock_look)
        return false;
    io_deadline += timing.io_access_cost;
    if (repeated_wait)
        ++repeated_wait->made;
#ifndef NDEBUG
    if (bus.read(port) != repeated_value)  // the device would answer the same
        std::abort();
#endif
    return true;
}

// Not while an interrupt waits to be taken (a handler that left another request behind): the
// next access must take it.
[[gnu::hot]] void Machine::Impl::remember_read(uint16_t port, uint8_t value)
{
    const bool repeatable = !observer && !interrupt_due() && bus.read_is_repeatable(port);
    repeated_port = repeatable ? port : no_repeated_port;
    repeated_value = value;
    repeated_wait = nullptr;
    repeated_until = never;
    late_line = nullptr;
    ComPort *com = uart_port_at(port);
    if (!com || port != com->layout.base + Uart8250::lsr_offset)
        return;
    ++com->wait.made;
    if (!com->uart->held_by_line())
        com->late_limit_spent = false;
    else if (!com->late_limit_spent && com->line->late_only_by_host()) {
        late_line = com;  // the next read waits for the line
        repeated_port = no_repeated_port;
        return;
    }
    if (!repeatable)
        return;
    repeated_wait = &com->wait;
    const std::optional<Nanos> offered = com->uart->thr_offered_at();
    if (timing.answer_transmit_waits && offered &&
        com->wait.reaches(*offered, io_deadline, timing.io_access_cost))
        repeated_until = *offered;
}

// The reads after `from`, one per `cost`, up to the first at or past `event` (which finds THR
// offered), fit in the driver's budget with the reads counted so far.
bool Machine::Impl::TransmitWait::reaches(Nanos event, Nanos from, Nanos cost) const
{
    const long reads =
        event <= from ? 1 : static_cast<long>((event - from + cost - Nanos{1}) / cost);
    return counted() + reads <= transmit_wait_reads;
}

// The COM port whose UART has `port` among its registers, if any.
[[gnu::hot]] Machine::Impl::ComPort *Machine::Impl::uart_port_at(uint16_t port)
{
    for (ComPort &com : com_ports) {
        if (com.uart && port >= com.layout.base && port < com.layout.base + Uart8250::port_count)
            return &com;
    }
    return nullptr;
}

// A repeated read of LSR while THR waits, whose end (THR offered to the line) the reads still
// allowed by the driver's budget reach (remember_read).
bool Machine::Impl::transmit_event_known(uint16_t port) const
{
    return port == repeated_port && repeated_until != never;
}

// The reads before THR's offer, which would all find it waiting, are passed over: the
// machine's time moves to the last of them as their cost would take it (or to a key or a byte
// that comes first), and the next read, made then at its own time, looks at the devices after
// a sleep to the offer, as the first read past the offer would have. (A host machine whose
// reads already ran ahead of its clock past the offer passes none and only sleeps.)
void Machine::Impl::move_to_transmit_event()
{
    const Nanos cost = timing.io_access_cost;
    const Nanos start = io_deadline;
    const long before_offer =
        repeated_until > start ? static_cast<long>((repeated_until - start - Nanos{1}) / cost) : 0;
    const Nanos last_before = start + before_offer * cost;
    if (now() < last_before)
        wait_for_input(last_before, WaitKind::busy);
    const Nanos reached = std::min(now(), last_before);
    const long passed = reached > start ? static_cast<long>((reached - start) / cost) : 0;
    repeated_wait->passed += passed;
    reads_passed += passed;
    io_deadline = start + passed * cost;
    next_clock_look = io_deadline;  // the read itself looks at the clock,
    sleep_at_next_look = true;      // after a sleep to the next event
    repeated_until = never;
}

bool Machine::Impl::late_line_at(uint16_t port) const
{
    return late_line && port == late_line->layout.base + Uart8250::lsr_offset;
}

// THR is held by a line whose host is late: the machine waits for the line, in steps of a
// character time or until it says to look again, taking interrupts meanwhile, until it takes
// the byte, a key waits for the program, or the limit has passed; the read then looks at the
// devices. The read stays one read of the program's wait.
void Machine::Impl::wait_for_late_line()
{
    ComPort &com = *std::exchange(late_line, nullptr);
    const Nanos limit = now() + timing.late_line_limit;
    while (com.uart->held_by_line() && now() < limit && !parts.keyboard.key_waiting(now())) {
        Nanos step = std::min(limit, now() + com.uart->character_time());
        if (const Nanos event = next_device_event(now()); event > now())
            step = std::min(step, event);
        wait_for_input(step, WaitKind::busy);
        advance_devices(now());
        take_pending_interrupts();
    }
    if (com.uart->held_by_line() && now() >= limit) {
        com.late_limit_spent = true;
        com.line->late_limit_passed(timing.late_line_limit);
    }
    io_deadline = std::max(io_deadline, now());
    next_clock_look = io_deadline;
}

// The rest of a port access's entry, once charge_plain_access() said there is more to do.
[[gnu::hot]] void Machine::Impl::finish_port_entry()
{
    if (io_deadline >= next_clock_look)
        look_at_clock();
    take_pending_interrupts();
}

// The port accesses' machine time is a running deadline: each access adds its cost, and the
// clock sleeps only once the machine has run a batch ahead, so the host never spins and never
// sleeps per access. Reading the host's clock costs more than a status poll itself, so a run
// of accesses looks at it (and brings the devices up to it) once per clock_look_interval of
// their cost, and no later than when a batch is full.
[[gnu::hot]] void Machine::Impl::look_at_clock()
{
    if (transmitter_held())
        clock.keep_pace();  // the wire is busy: catching up would only run the wait out
    Nanos current = now();
    io_deadline = std::max(io_deadline, current + timing.io_access_cost);
    if (io_deadline - current >= timing.io_sleep_batch || std::exchange(sleep_at_next_look, false))
        current = sleep_off_io_cost(current);
    next_clock_look = std::min(io_deadline + clock_look_interval, current + timing.io_sleep_batch);
    advance_devices(current);
}

// The machine has run a batch ahead of the clock: it sleeps until its time comes, or until a
// device has something to do (a character has gone out), whichever is first, so that a batch
// longer than a character keeps no device waiting. It sleeps as the idle machine does, woken
// by a key or a byte too, so that it knows on waking what the keyboard and the lines hold
// without asking them again. A machine that sleeps at every access keeps its time in whole
// accesses. Returns the machine's time after the sleep (earlier than planned when a key or a
// byte ended it).
Nanos Machine::Impl::sleep_off_io_cost(Nanos current)
{
    Nanos until = io_deadline;
    if (timing.io_sleep_batch > timing.io_access_cost)
        until = std::min(until, next_device_event(current));
    if (until <= current)
        return current;  // a device is due already: it is seen at this look
    return wait_for_input(until, WaitKind::busy);
}

[[gnu::hot]] bool Machine::Impl::transmitter_held() const
{
    return std::ranges::any_of(uarts, [](const Uart8250 *uart) { return uart->held_by_line(); });
}

[[gnu::hot]] void Machine::Impl::advance_devices(Nanos current)
{
    forget_read();
    for (Uart8250 *uart : uarts)
        uart->advance(current);
    if (trace)
        trace->tick(current);
}

[[gnu::hot]] bool Machine::Impl::deliver_interrupts()
{
    bool delivered = false;
    for (int taken = 0; taken < max_interrupts_per_entry && interrupt_flag; ++taken) {
        const int line = pic.pending_line();
        if (line == Pic8259::no_line)
            break;
        call_handler(line);
        delivered = true;
    }
    return delivered;
}

// As INT does for a hardware request: flag saved and cleared, the handler, then the flag back
// as IRET restores it.
[[gnu::hot]] void Machine::Impl::call_handler(int line)
{
    pic.acknowledge(line);
    const bool saved_flag = interrupt_flag;
    interrupt_flag = false;
    vectors[static_cast<size_t>(Pic8259::first_vector + line)]();
    interrupt_flag = saved_flag;
}

// --- Output ---------------------------------------------------------------------------------------

// Before the host waits: what the program transmitted and wrote to the screen since the last
// wait goes out, one write for each line and one for the screen, the bytes and their order
// unchanged.
[[gnu::hot]] void Machine::Impl::write_out()
{
    for (ComPort &port : com_ports) {
        if (port.line)
            port.line->flush();
    }
    if (screen_text.empty())
        return;
    parts.console.write(screen_text);
    screen_text.clear();
}

// --- Idle -------------------------------------------------------------------------------------

// The earliest time at which a device has something to do by itself.
[[gnu::hot]] Nanos Machine::Impl::next_device_event(Nanos current) const
{
    Nanos earliest = trace_deadline();
    for (const Uart8250 *uart : uarts)
        earliest = std::min(earliest, uart->wait_hint(current).deadline);
    return earliest;
}

// The UARTs' part of an idle wait at `current`: their earliest deadline (and whether it is a
// time of the host's), and the lines to watch (each in `watched` at the same place as its
// descriptor in `watch`, from the first one added).
[[gnu::hot]] WaitHint Machine::Impl::watch_uarts(Nanos current, std::vector<IdleWatch> &watch,
                                                 std::vector<Uart8250 *> &watched) const
{
    WaitHint earliest{-1, trace_deadline()};
    for (Uart8250 *uart : uarts) {
        const WaitHint hint = uart->wait_hint(current);
        if (hint.deadline < earliest.deadline)
            earliest = WaitHint{-1, hint.deadline, hint.in_host_time};
        if (hint.fd >= 0) {
            watch.push_back({hint.fd});
            watched.push_back(uart);
        }
    }
    return earliest;
}

// Waits, from `current`, on what the caller put in idle_watch and on the UARTs' lines, added
// after it; each line watched learns what the wait found. A wait that ends at a time of the
// host's keeps the host's pace: the line looks then for bytes that only the host's time
// brings. Returns the machine's time at the wake-up when the wait looked.
[[gnu::hot]] std::optional<Nanos> Machine::Impl::idle_on(Nanos deadline, Nanos current,
                                                         WaitKind kind)
{
    idle_watched.clear();
    const size_t first_line = idle_watch.size();
    const WaitHint lines = watch_uarts(current, idle_watch, idle_watched);
    waited_for_stream = lines.in_host_time && lines.deadline <= deadline;
    if (lines.deadline <= deadline) {
        deadline = lines.deadline;
        if (lines.in_host_time)
            clock.meet_host_time();
    }
    const bool looked = kind == WaitKind::busy ? clock.sleep_watching(deadline, idle_watch)
                                               : clock.idle_until(deadline, idle_watch);
    if (!looked)
        return std::nullopt;
    const Nanos woke = clock.woke_at();
    for (size_t i = 0; i < idle_watched.size(); ++i)
        idle_watched[i]->after_idle_wait(idle_watch[first_line + i].readable, woke);
    return woke;
}

// Nothing to do until a key, a byte, a wake descriptor, a device's next deadline or
// `deadline`. Returns the machine's time after the wait.
[[gnu::hot]] Nanos Machine::Impl::wait_for_input(Nanos deadline, WaitKind kind)
{
    const Nanos current = now();
    idle_watch.assign(wake_fds.begin(), wake_fds.end());
    const WaitHint keys = parts.keyboard.wait_hint(current);
    if (keys.fd >= 0)
        idle_watch.push_back({keys.fd});
    const std::optional<Nanos> woke = idle_on(std::min(deadline, keys.deadline), current, kind);
    if (!woke)
        return now();
    if (keys.fd >= 0)
        parts.keyboard.after_idle_wait(idle_watch[wake_fds.size()].readable, *woke);
    return *woke;
}

// The timer wait: only the devices may cut it short, to take their interrupts.
void Machine::Impl::idle_until(Nanos end)
{
    idle_watch.clear();
    idle_on(end, now());
}

[[gnu::hot]] uint64_t Machine::Impl::bytes_received() const
{
    uint64_t total = 0;
    for (const Uart8250 *uart : uarts)
        total += uart->bytes_received();
    return total;
}

// The idle rule for keyboard status polls (IdleRule), at a look: the devices are up to date,
// so the bytes received so far are known, and none enters RBR before the next look. Returns
// the machine's time after the wait when the machine went idle.
[[gnu::hot]] std::optional<Nanos> Machine::Impl::idle_poll(bool key_found, bool delivered)
{
    idle_polls_allowed = timing.idle_rule.polls_allowed(bytes_received() - received_at_idle);
    if (key_found || delivered) {
        empty_key_polls = 0;
        return std::nullopt;
    }
    if (++empty_key_polls <= idle_polls_allowed) {
        if (empty_key_polls == write_out_polls)
            write_out();
        return std::nullopt;
    }
    received_at_idle = bytes_received();
    const long waits_before = clock.waits_beneath();
    const Nanos woke = idle_for_input();
    if (clock.waits_beneath() != waits_before && !waited_for_stream)
        text_after_idle = TextAfterIdle::awaited;  // it did wait: a wake-up
    return woke;
}

// --- Machine ----------------------------------------------------------------------------------

Machine::Machine(MachineParts parts, MachineTiming timing)
    : m_impl(std::make_unique<Impl>(parts, timing))
{
}

Machine::~Machine()
{
    if (detail::g_installed_machine == this)
        install_machine(nullptr);
}

void Machine::attach_com_port(int index, std::unique_ptr<SerialLine> line)
{
    m_impl->install_uart(m_impl->com_port(index), std::move(line));
    list_com_port(index);
}

void Machine::attach_com_port(int index, SerialLineOpener opener)
{
    Impl::ComPort &port = m_impl->com_port(index);
    port.opener = std::move(opener);
    m_impl->bus.attach(port.layout.base, Uart8250::port_count, port);
    list_com_port(index);
}

void Machine::list_com_port(int index)
{
    set_bios_com_address(index, standard_com_ports[static_cast<size_t>(index)].base);
    const auto table = bios_data_area().first(com_port_count);
    const auto listed =
        std::count_if(table.begin(), table.end(), [](uint16_t base) { return base != 0; });
    set_bios_serial_port_count(static_cast<int>(listed));
}

void Machine::attach_device(uint16_t first, uint16_t count, IoDevice &device)
{
    m_impl->bus.attach(first, count, device);
}

void Machine::set_bios_com_address(int index, uint16_t base)
{
    bios_data_area()[static_cast<size_t>(index)] = base;
}

void Machine::set_bios_serial_port_count(int count)
{
    uint16_t &equipment = bios_data_area()[bios_equipment_offset / 2];
    equipment = static_cast<uint16_t>((equipment & ~serial_count_mask) |
                                      ((count << serial_count_shift) & serial_count_mask));
}

std::span<uint16_t, 128> Machine::bios_data_area()
{
    if (detail::g_installed_machine == this)
        return g_far_memory_window;
    return m_impl->bios;
}

void install_machine(Machine *machine)
{
    Machine *&installed = detail::g_installed_machine;
    if (installed == machine)
        return;
    if (installed)
        std::ranges::copy(g_far_memory_window, installed->bios_data_area_in_machine().begin());
    installed = machine;
    if (machine)
        std::ranges::copy(machine->bios_data_area_in_machine(), g_far_memory_window.begin());
    else
        g_far_memory_window.fill(0);
}

std::span<uint16_t, 128> Machine::bios_data_area_in_machine() { return m_impl->bios; }

void Machine::add_wake_fd(int fd) { m_impl->wake_fds.push_back({fd}); }
void Machine::set_io_observer(IoObserver *observer) { m_impl->observer = observer; }

void Machine::set_line_trace(LineTrace *trace)
{
    m_impl->trace = trace;
    for (size_t index = 0; index < m_impl->com_ports.size(); ++index) {
        if (Uart8250 *uart = m_impl->com_ports[index].uart.get())
            uart->set_trace(trace, static_cast<int>(index));
    }
}

// A status poll runs thousands of times per character: a read of the port read last, with
// nothing between, takes its machine time and the value read last; the other common case (no
// look at the clock due, no interrupt to take, no observer) goes to the device; everything
// else takes the full path.
[[gnu::hot]] uint8_t Machine::port_read(uint16_t port)
{
    Impl &impl = *m_impl;
    if (impl.charge_repeated_read(port)) [[likely]]
        return impl.repeated_value;
    if (impl.transmit_event_known(port)) [[unlikely]]
        impl.move_to_transmit_event();
    else if (impl.late_line_at(port)) [[unlikely]]
        impl.wait_for_late_line();
    if (!impl.charge_plain_access()) [[unlikely]]
        return port_read_in_full(port);
    const uint8_t value = impl.bus.read(port);
    impl.remember_read(port, value);
    return value;
}

[[gnu::noinline]] uint8_t Machine::port_read_in_full(uint16_t port)
{
    m_impl->finish_port_entry();
    const uint8_t value = m_impl->bus.read(port);
    if (m_impl->observer)
        m_impl->observer->on_read(port, value, now());
    m_impl->remember_read(port, value);
    return value;
}

[[gnu::hot]] void Machine::port_write(uint16_t port, uint8_t value)
{
    m_impl->forget_read();
    if (Impl::ComPort *com = m_impl->uart_port_at(port))
        com->wait = {};
    if (!m_impl->charge_plain_access())
        m_impl->finish_port_entry();
    if (m_impl->observer)
        m_impl->observer->on_write(port, value, now());
    m_impl->bus.write(port, value);
}

[[gnu::hot]] void Machine::set_interrupt_flag(bool enabled)
{
    m_impl->enter_service(Service::other);
    m_impl->interrupt_flag = enabled;
    if (enabled)
        m_impl->deliver_interrupts();
}

bool Machine::interrupt_flag() const { return m_impl->interrupt_flag; }

InterruptHandler Machine::vector(int number)
{
    m_impl->enter_service(Service::other);
    return m_impl->vectors.at(static_cast<size_t>(number));
}

void Machine::set_vector(int number, InterruptHandler handler)
{
    m_impl->enter_service(Service::other);
    m_impl->vectors.at(static_cast<size_t>(number)) = handler ? handler : unhandled_interrupt;
}

uint16_t Machine::equipment_word()
{
    m_impl->enter_service(Service::other);
    return bios_data_area()[bios_equipment_offset / 2];
}

[[gnu::hot]] bool Machine::key_waiting()
{
    if (m_impl->between_key_looks())
        return false;
    if (m_impl->text_after_idle == Impl::TextAfterIdle::due) [[unlikely]] {
        m_impl->text_after_idle = Impl::TextAfterIdle::none;
        m_impl->write_out();
    }
    bool delivered = m_impl->enter_key_look();
    bool found = m_impl->parts.keyboard.key_waiting(m_impl->entered_at);
    if (const std::optional<Nanos> woke = m_impl->idle_poll(found, delivered)) {
        delivered = m_impl->enter_service_at(Service::key_status, *woke);
        found = m_impl->parts.keyboard.key_waiting(m_impl->entered_at);
        if (found || delivered)
            m_impl->empty_key_polls = 0;
    }
    return found;
}

uint8_t Machine::read_key()
{
    m_impl->enter_service(Service::other);
    while (!m_impl->parts.keyboard.key_waiting(now())) {
        const Nanos woke = m_impl->idle_for_input();
        m_impl->enter_service_at(Service::other, woke);
    }
    const uint8_t key = m_impl->parts.keyboard.read_key(now());
    if (m_impl->trace && m_impl->parts.keyboard.last_key_was_break())
        m_impl->trace->flush(now());  // complete up to the request, however the run ends
    return key;
}

// A screen gathers what the program writes between two host waits (gather_writes): a
// program that prints after every character then costs one write per wake-up.
[[gnu::hot]] bool Machine::console_write(std::span<const uint8_t> bytes)
{
    Impl &impl = *m_impl;
    impl.enter_service(Service::other);
    if (!impl.timing.gather_writes || !impl.parts.console.is_screen())
        return impl.parts.console.write(bytes);
    impl.screen_text.insert(impl.screen_text.end(), bytes.begin(), bytes.end());
    if (impl.text_after_idle == Impl::TextAfterIdle::awaited)
        impl.text_after_idle = Impl::TextAfterIdle::due;
    if (impl.screen_text.size() >= screen_gather_limit)
        impl.write_out();
    return true;
}

bool Machine::console_is_screen() const { return m_impl->parts.console.is_screen(); }

void Machine::start_tone(unsigned frequency)
{
    m_impl->enter_service(Service::other);
    m_impl->write_out();  // a bell on the terminal comes after the text before it
    m_impl->parts.speaker.start_tone(frequency);
}

void Machine::stop_tone()
{
    m_impl->enter_service(Service::other);
    m_impl->parts.speaker.stop_tone();
}

void Machine::wait(Nanos duration)
{
    m_impl->enter_service(Service::other);
    const Nanos end = now() + duration;
    while (now() < end) {
        m_impl->idle_until(end);
        m_impl->enter_service(Service::other);
    }
}

std::vector<int> Machine::drain_transmitters(Nanos limit)
{
    m_impl->write_out();
    const Nanos end = now() + limit;
    auto ports_unsent = [this] {
        m_impl->advance_devices(now());
        std::vector<int> ports;
        for (int index = 0; index < com_port_count; ++index) {
            const Uart8250 *uart = m_impl->com_ports[static_cast<size_t>(index)].uart.get();
            if (uart && !uart->transmitter_empty())
                ports.push_back(index);
        }
        return ports;
    };
    std::vector<int> unsent = ports_unsent();
    while (!unsent.empty() && now() < end) {
        m_impl->idle_until(end);
        unsent = ports_unsent();
    }
    m_impl->write_out();
    return unsent;
}

void Machine::trace_program_end()
{
    if (m_impl->trace)
        m_impl->trace->program_end(now());
}

long Machine::transmit_reads_passed() const { return m_impl->reads_passed; }

Clock &Machine::clock() const { return m_impl->clock; }
Nanos Machine::now() const { return m_impl->clock.now(); }

}  // namespace pc
