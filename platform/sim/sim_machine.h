#pragma once
// The simulated PC for tests: the same Machine on a virtual clock, with a scripted serial peer
// behind each COM port, a scripted keyboard, and the console, speaker and every port access
// recorded. run_program() runs a whole DOS program on it in a fresh child process.
//
// Typical use in process (driver tests):
//     pc::sim::SimMachine sim;                  // installed as pc::machine()
//     auto &line = sim.attach_scripted_line(0); // an 8250 at 0x3F8 on IRQ 4, listed in the BIOS
//     line.arrive(std::chrono::milliseconds(5), "AB");
//     ... call the driver ...; sim.clock().advance(...); line.sent() ...
// and for a whole program:
//     auto run = pc::sim::run_program(entry, {"merlak", "2"}, [](pc::sim::SimMachine &sim) {
//         sim.attach_scripted_line(1).arrive(0ns, "data");
//         sim.keyboard().press(std::chrono::seconds(1), 27);
//     });

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/machine/machine.h"
#include "platform/serial_line.h"
#include "platform/speaker.h"
#include "platform/trace/trace_writer.h"

namespace pc::sim {

// --- Clock --------------------------------------------------------------------------------------

// Virtual time from 0. sleep_until and idle_until jump; nothing ever waits for real.
// idle_until(never) means the program would wait for ever: the clock calls its hang handler,
// which must not return (run_program's ends the run and reports it as hung; the default one
// prints the time and aborts). Time past the limit counts as a hang too, and so does a program
// that spins: one that runs on for the busy limit of machine time without an idle wait and
// without the progress probe (what the machine's parts have done) changing.
class SimClock : public Clock {
public:
    static constexpr Nanos default_busy_limit = std::chrono::seconds(2);

    Nanos now() const override { return m_now; }
    void sleep_until(Nanos deadline) override;
    bool idle_until(Nanos deadline, std::span<IdleWatch> watch) override;

    // For tests in process: the test moves time on itself, which is never a spin.
    void advance(Nanos duration);
    void set_hang_handler(std::function<void()> handler) { m_on_hang = std::move(handler); }
    void set_time_limit(Nanos limit) { m_time_limit = limit; }
    void set_busy_limit(Nanos limit) { m_busy_limit = limit; }
    // A count that changes whenever the program does anything a test can see.
    void set_progress_probe(std::function<uint64_t()> probe)
    {
        m_progress_probe = std::move(probe);
    }
    int idle_waits() const { return m_idle_waits; }  // idle_until calls so far

private:
    void jump_to(Nanos deadline);
    void check_busy(Nanos deadline);
    [[noreturn]] void hang(const char *why);

    Nanos m_now{0};
    Nanos m_time_limit = std::chrono::hours(24);
    Nanos m_busy_limit = default_busy_limit;
    Nanos m_progress_at{0};
    uint64_t m_progress = 0;
    int m_idle_waits = 0;
    std::function<void()> m_on_hang;
    std::function<uint64_t()> m_progress_probe;
};

// --- Serial peer --------------------------------------------------------------------------------

struct SentByte {
    uint8_t byte;
    Nanos at;  // when it entered the transmit shift register
    bool operator==(const SentByte &) const = default;
};
struct ConfigureRecord {
    LineSettings settings;
    Nanos at;
};
struct ModemOutputsRecord {
    ModemOutputs outputs;
    Nanos at;
};

// The peer behind one COM port: bytes that arrive at scripted times (the UART paces them into
// RBR at the programmed rate), modem inputs that change at scripted times, periods in which the
// line takes no byte (can_transmit false), and a record of all the UART did to it.
class ScriptedLine : public SerialLine {
public:
    explicit ScriptedLine(const Clock &clock) : m_clock(clock) {}

    // --- Script ---
    void arrive(Nanos at, std::span<const uint8_t> bytes);  // available from `at`, in order
    void arrive(Nanos at, std::string_view bytes);
    void set_modem_inputs(Nanos at, ModemInputs inputs);  // in force from `at` on
    void hold_transmitter(Nanos from, Nanos until);       // can_transmit false in [from, until)
    // The line is lost in [from, until): not up, and it takes no byte.
    void lose_line(Nanos from, Nanos until);
    // The holds stand for a host that is late to take the bytes (late_only_by_host).
    void set_late_only_by_host(bool late) { m_late_only_by_host = late; }
    int late_limits_passed() const { return m_late_limits_passed; }  // late_limit_passed calls
    // Called for each transmitted byte, e.g. to script the peer's answer with arrive().
    void on_transmit(std::function<void(uint8_t byte, Nanos at)> reaction);

    // --- Record ---
    const std::vector<SentByte> &sent() const { return m_sent; }
    std::string sent_bytes() const;  // the transmitted bytes alone
    const std::vector<ConfigureRecord> &configurations() const { return m_configurations; }
    const std::vector<ModemOutputsRecord> &modem_outputs() const { return m_modem_outputs; }
    size_t bytes_waiting() const { return m_incoming.size(); }  // arrived or not, not yet taken

    // --- SerialLine ---
    void configure(const LineSettings &settings) override;
    void set_modem_outputs(ModemOutputs outputs) override;
    ModemInputs modem_inputs(Nanos now) override;
    bool can_transmit(Nanos now) override;
    void transmit(uint8_t byte, Nanos now) override;
    std::optional<uint8_t> receive(Nanos now) override;
    std::optional<ReceivedByte> receive_timed(Nanos now, Nanos character_time) override;
    WaitHint wait_hint(Nanos now) const override;
    bool is_up(Nanos now) override;
    bool late_only_by_host() const override { return m_late_only_by_host; }
    void late_limit_passed(Nanos) override { ++m_late_limits_passed; }

private:
    struct Arrival {
        Nanos at;
        uint8_t byte;
    };
    struct ModemChange {
        Nanos at;
        ModemInputs inputs;
    };
    struct Hold {
        Nanos from;
        Nanos until;
    };

    const Clock &m_clock;
    std::deque<Arrival> m_incoming;            // ordered by time
    std::vector<ModemChange> m_modem_changes;  // ordered by time
    std::vector<Hold> m_holds;
    std::vector<Hold> m_losses;
    bool m_late_only_by_host = false;
    int m_late_limits_passed = 0;
    std::function<void(uint8_t, Nanos)> m_on_transmit;
    std::vector<SentByte> m_sent;
    std::vector<ConfigureRecord> m_configurations;
    std::vector<ModemOutputsRecord> m_modem_outputs;
};

// --- Keyboard -----------------------------------------------------------------------------------

// Key codes in the order they were scripted; each becomes readable at its time or once its
// condition holds (and only after the ones before it were read).
class ScriptedKeyboard : public Keyboard {
public:
    void press(Nanos at, uint8_t code);
    void press_when(std::function<bool()> ready, uint8_t code);
    void type(Nanos at, std::string_view codes);  // several codes, all readable from `at`
    void request_break(Nanos at);                 // an Esc that stands for a break request
    size_t keys_left() const { return m_keys.size(); }

    bool key_waiting(Nanos now) override;
    uint8_t read_key(Nanos now) override;
    WaitHint wait_hint(Nanos now) const override;
    bool last_key_was_break() const override { return m_last_was_break; }

private:
    struct Key {
        Nanos at;                     // readable from then on (with no condition)
        std::function<bool()> ready;  // or once this says true
        uint8_t code;
        bool is_break = false;
    };
    std::deque<Key> m_keys;
    bool m_last_was_break = false;
};

// --- Console, speaker, port record -----------------------------------------------------------

class RecordingConsole : public Console {
public:
    bool is_screen() const override { return m_is_screen; }
    bool write(std::span<const uint8_t> bytes) override;

    void set_screen(bool is_screen) { m_is_screen = is_screen; }
    void set_failing(bool failing) { m_failing = failing; }  // writes fail, as to a closed pipe
    const std::string &text() const { return m_text; }       // every byte written
    const std::vector<size_t> &write_sizes() const { return m_write_sizes; }

private:
    bool m_is_screen = true;
    bool m_failing = false;
    std::string m_text;
    std::vector<size_t> m_write_sizes;
};

struct Tone {
    unsigned frequency;
    Nanos start;
    Nanos duration;  // `never` while still sounding
    bool operator==(const Tone &) const = default;
};

class RecordingSpeaker : public Speaker {
public:
    explicit RecordingSpeaker(const Clock &clock) : m_clock(clock) {}
    void start_tone(unsigned frequency) override;
    void stop_tone() override;
    const std::vector<Tone> &tones() const { return m_tones; }

private:
    const Clock &m_clock;
    std::vector<Tone> m_tones;
};

enum class IoDirection : uint8_t { read, write };

// One port access, or a run of identical ones in a row (a status poll loop): `count` accesses
// of the same port, direction and value, the first at `at`.
struct IoAccess {
    uint16_t port;
    uint8_t value;
    IoDirection direction;
    Nanos at;
    uint32_t count = 1;
    bool operator==(const IoAccess &) const = default;
};

class IoRecord : public IoObserver {
public:
    void on_read(uint16_t port, uint8_t value, Nanos when) override;
    void on_write(uint16_t port, uint8_t value, Nanos when) override;
    const std::vector<IoAccess> &accesses() const { return m_accesses; }
    std::vector<IoAccess> writes() const;  // the writes alone
    void clear() { m_accesses.clear(); }

private:
    void add(uint16_t port, uint8_t value, IoDirection direction, Nanos when);
    std::vector<IoAccess> m_accesses;
};

// A device that is no 8250: each of its eight registers reads a fixed value (e.g. an IIR of
// 0xC1, or an LSR that never reports the transmitter empty); writes are kept per offset.
class RegisterStub : public IoDevice {
public:
    explicit RegisterStub(std::array<uint8_t, 8> reads) : m_reads(reads) {}
    uint8_t io_read(uint16_t offset) override { return m_reads.at(offset); }
    void io_write(uint16_t offset, uint8_t value) override { m_writes.at(offset).push_back(value); }
    const std::vector<uint8_t> &writes(uint16_t offset) const { return m_writes.at(offset); }

private:
    std::array<uint8_t, 8> m_reads;
    std::array<std::vector<uint8_t>, 8> m_writes;
};

// --- The simulated machine ----------------------------------------------------------------------

// One bus cycle per access, slept at once; the idle rule as MachineTiming gives it; no clock
// slack (the simulated clock is the machine's own).
inline constexpr MachineTiming sim_timing{.io_access_cost = std::chrono::microseconds(1),
                                          .io_sleep_batch = Nanos{0}};

// Owns the parts and the Machine on them; installs it as pc::machine() (until destroyed).
// COM ports start absent: attach what a test needs before the program runs.
class SimMachine {
public:
    explicit SimMachine(MachineTiming timing = sim_timing);
    ~SimMachine();
    SimMachine(const SimMachine &) = delete;
    SimMachine &operator=(const SimMachine &) = delete;

    // COM`index + 1` with an 8250 and a scripted peer, listed in the BIOS.
    ScriptedLine &attach_scripted_line(int index);
    // Listed in the BIOS at its standard address with nothing behind it (reads 0xFF).
    void attach_bios_entry_only(int index);
    // Listed in the BIOS at its standard address, `device` (owned by the test) on its 8 ports.
    void attach_custom_device(int index, IoDevice &device);

    ScriptedLine &line(int index);  // a port attached with attach_scripted_line
    bool has_line(int index) const { return m_lines.at(index) != nullptr; }
    SimClock &clock() { return m_clock; }
    ScriptedKeyboard &keyboard() { return m_keyboard; }
    RecordingConsole &console() { return m_console; }
    RecordingSpeaker &speaker() { return m_speaker; }
    IoRecord &io() { return m_io; }
    void set_io_recording(bool on);  // on by default
    // Records the line trace into `path` from now on; false (reported on standard error) when
    // it cannot be opened. The header's wall-clock start is the epoch plus the virtual time.
    bool record_trace(const std::string &path);
    Machine &machine() { return *m_machine; }

private:
    void list_in_bios(int index);
    uint64_t progress() const;

    SimClock m_clock;
    ScriptedKeyboard m_keyboard;
    RecordingConsole m_console;
    RecordingSpeaker m_speaker{m_clock};
    IoRecord m_io;
    std::array<ScriptedLine *, 4> m_lines{};  // owned by the machine
    std::unique_ptr<Machine> m_machine;
    std::unique_ptr<TraceWriter> m_trace;  // goes first: it flushes on the clock
};

// --- Whole programs -------------------------------------------------------------------------

enum class RunEnd {
    returned,   // entry returned
    exited,     // the program called exit()
    hung,       // it would have waited for ever, ran past the virtual time limit, or spun
    crashed,    // the child died by a signal or sent an incomplete record
    timed_out,  // it used up the real-time guard without waiting (a busy loop)
};

struct ProgramRun {
    RunEnd end = RunEnd::crashed;
    int status = -1;  // the exit status (returned or exited); -1 otherwise
    int signal = 0;   // the signal that ended the child (crashed or timed_out)
    std::string console;
    std::vector<Tone> tones;
    std::array<std::vector<SentByte>, 4> sent;  // per COM port with a scripted line
    std::array<std::vector<ConfigureRecord>, 4> configurations;
    std::array<std::vector<ModemOutputsRecord>, 4> modem_outputs;
    std::vector<IoAccess> io;
    Nanos end_time{0};
    bool hung() const { return end == RunEnd::hung; }
    bool finished() const { return end == RunEnd::returned || end == RunEnd::exited; }
    std::string sent_bytes(int index) const;  // the bytes alone
};

using ProgramEntry = int (*)(int argc, char **argv);

struct RunLimits {
    Nanos virtual_time = std::chrono::hours(24);
    int real_seconds = 20;  // the busy-loop guard, within the tests' own time limit
};

// Forks; the child builds a SimMachine, runs `setup` on it, attaches standard output to the
// machine, and calls `entry` with the DOS argument vector built from `args` (args[0] is the
// program's path). However the child ends, the parent gets what was recorded; a program that
// returns or exits first has its UARTs send the bytes still in them, as the host machine does.
ProgramRun run_program(ProgramEntry entry, std::vector<std::string> args,
                       std::function<void(SimMachine &)> setup = {}, RunLimits limits = {});

}  // namespace pc::sim
