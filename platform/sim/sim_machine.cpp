/*
 * Runs a program in virtual time: the clock jumps straight to the time a wait asks for, and the
 * scripted lines and keyboard hand over their events once that time has reached them. What the
 * program sends, prints, sounds or does to ports is recorded for reading afterwards. SimMachine
 * builds the machine from these parts and installs it; lines are attached later and handed to the
 * machine, with plain pointers kept here. The clock asks SimMachine whether anything has moved,
 * and ends a program that waits for ever, spins or passes its time limit.
 */
#include "platform/sim/sim_machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace pc::sim {

// --- SimClock ---------------------------------------------------------------------------------

void SimClock::jump_to(Nanos deadline)
{
    // Tested before time moves, so the hang is reported at the last time reached. max() below
    // keeps time from running back: at 50, a jump to 40 stays at 50.
    if (deadline > m_time_limit)
        hang("runs past its time limit");
    m_now = std::max(m_now, deadline);
}

void SimClock::sleep_until(Nanos deadline)
{
    // A sleep is no progress by itself, unlike idle_until(), so a loop of short sleeps that does
    // nothing else is still caught as spinning.
    check_busy(deadline);
    jump_to(deadline);
}

bool SimClock::idle_until(Nanos deadline, std::span<IdleWatch>)
{
    ++m_idle_waits;
    // Tested ahead of jump_to() so that the message names the endless wait and not the time limit.
    if (deadline == never)
        hang("waits for ever");
    jump_to(deadline);
    m_progress_at = m_now;
    return false;
}

void SimClock::advance(Nanos duration)
{
    jump_to(m_now + duration);
    m_progress_at = m_now;
}

// Looked at only once the busy limit has passed since the last progress, so the probe costs
// nothing per port access.
void SimClock::check_busy(Nanos deadline)
{
    // With a busy limit of 100 and the last progress at 500, deadlines up to 600 pass at once; 601
    // asks the probe.
    if (deadline - m_progress_at <= m_busy_limit)
        return;
    // Without a probe the count differs each time, so no spin is reported.
    const uint64_t progress = m_progress_probe ? m_progress_probe() : m_progress + 1;
    if (progress == m_progress)
        hang("spins: busy without waiting, input or output");
    m_progress = progress;
    m_progress_at = m_now;
}

void SimClock::hang(const char *why)
{
    // The handler may end the process itself, as the one run_child() sets does; if it returns, the
    // program is aborted.
    if (m_on_hang)
        m_on_hang();
    std::fprintf(stderr, "simulated machine: the program %s at %lld ns\n", why,
                 static_cast<long long>(m_now.count()));
    std::abort();
}

// --- ScriptedLine -----------------------------------------------------------------------------

void ScriptedLine::arrive(Nanos at, std::span<const uint8_t> bytes)
{
    // upper_bound() puts the bytes behind those already due at the same time: with arrivals at 10,
    // 10 and 20, a new one for 10 goes third. The queue must stay sorted, as receive() looks only
    // at its front.
    auto position = std::upper_bound(m_incoming.begin(), m_incoming.end(), at,
                                     [](Nanos time, const Arrival &a) { return time < a.at; });
    std::vector<Arrival> arrivals;
    for (uint8_t byte : bytes)
        arrivals.push_back(Arrival{at, byte});
    m_incoming.insert(position, arrivals.begin(), arrivals.end());
}

void ScriptedLine::arrive(Nanos at, std::string_view bytes)
{
    arrive(at, std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
}

void ScriptedLine::set_modem_inputs(Nanos at, ModemInputs inputs)
{
    auto position = std::upper_bound(m_modem_changes.begin(), m_modem_changes.end(), at,
                                     [](Nanos time, const ModemChange &c) { return time < c.at; });
    m_modem_changes.insert(position, ModemChange{at, inputs});
}

void ScriptedLine::hold_transmitter(Nanos from, Nanos until)
{
    m_holds.push_back(Hold{.from = from, .until = until});
}

void ScriptedLine::lose_line(Nanos from, Nanos until)
{
    m_losses.push_back(Hold{.from = from, .until = until});
    // Entered as a hold too, so can_transmit() refuses bytes and wait_hint() finds both ends
    // without looking at m_losses.
    hold_transmitter(from, until);
}

bool ScriptedLine::is_up(Nanos now)
{
    // The start belongs to the loss and the end does not: a line lost from 5 to 8 is down at 7 and
    // up at 8. can_transmit() treats holds the same way.
    return std::none_of(m_losses.begin(), m_losses.end(),
                        [now](const Hold &loss) { return now >= loss.from && now < loss.until; });
}

void ScriptedLine::on_transmit(std::function<void(uint8_t, Nanos)> reaction)
{
    m_on_transmit = std::move(reaction);
}

std::string ScriptedLine::sent_bytes() const
{
    std::string bytes;
    for (const SentByte &sent : m_sent)
        bytes += static_cast<char>(sent.byte);
    return bytes;
}

void ScriptedLine::configure(const LineSettings &settings)
{
    m_configurations.push_back(ConfigureRecord{settings, m_clock.now()});
}

void ScriptedLine::set_modem_outputs(ModemOutputs outputs)
{
    m_modem_outputs.push_back(ModemOutputsRecord{outputs, m_clock.now()});
}

ModemInputs ScriptedLine::modem_inputs(Nanos now)
{
    ModemInputs inputs;
    // The last change due by `now` wins and replaces all four inputs: with changes at 10 and 30, a
    // call at 20 sees the first. Before any change all are off.
    for (const ModemChange &change : m_modem_changes) {
        if (change.at > now)
            break;
        inputs = change.inputs;
    }
    return inputs;
}

bool ScriptedLine::can_transmit(Nanos now)
{
    return std::none_of(m_holds.begin(), m_holds.end(),
                        [now](const Hold &hold) { return now >= hold.from && now < hold.until; });
}

void ScriptedLine::transmit(uint8_t byte, Nanos now)
{
    // Recorded before the reaction runs, so a reaction that looks at sent_bytes() finds this byte
    // there.
    m_sent.push_back(SentByte{byte, now});
    if (m_on_transmit)
        m_on_transmit(byte, now);
}

std::optional<uint8_t> ScriptedLine::receive(Nanos now)
{
    if (m_incoming.empty() || m_incoming.front().at > now)
        return std::nullopt;
    const uint8_t byte = m_incoming.front().byte;
    m_incoming.pop_front();
    return byte;
}

// A scripted byte arrived exactly at its time.
std::optional<ReceivedByte> ScriptedLine::receive_timed(Nanos now, Nanos)
{
    if (m_incoming.empty() || m_incoming.front().at > now)
        return std::nullopt;
    const Arrival arrival = m_incoming.front();
    m_incoming.pop_front();
    // The scripted time is given even when the byte is taken late: due at 10 and taken at 25, it
    // says 10.
    return ReceivedByte{arrival.byte, arrival.at};
}

// The next scripted event after `now`.
WaitHint ScriptedLine::wait_hint(Nanos now) const
{
    WaitHint hint;
    auto later = [&](Nanos at) {
        // Strictly later only: a deadline equal to `now` would let a wait end without time moving
        // on.
        if (at > now)
            hint.deadline = std::min(hint.deadline, at);
    };
    auto next = std::upper_bound(m_incoming.begin(), m_incoming.end(), now,
                                 [](Nanos time, const Arrival &a) { return time < a.at; });
    if (next != m_incoming.end())
        later(next->at);
    for (const ModemChange &change : m_modem_changes)
        later(change.at);
    for (const Hold &hold : m_holds) {  // a loss is a hold too
        later(hold.from);
        later(hold.until);
    }
    return hint;
}

// --- ScriptedKeyboard -------------------------------------------------------------------------

void ScriptedKeyboard::press(Nanos at, uint8_t code) { m_keys.push_back(Key{at, {}, code}); }

void ScriptedKeyboard::press_when(std::function<bool()> ready, uint8_t code)
{
    // The zero time is not used: key_waiting() asks `ready` instead, once this key is at the
    // front.
    m_keys.push_back(Key{Nanos{0}, std::move(ready), code});
}

void ScriptedKeyboard::request_break(Nanos at)
{
    constexpr uint8_t esc = 27;
    // The flag, which read_key() copies to m_last_was_break, tells this Esc from a typed one.
    m_keys.push_back(Key{at, {}, esc, true});
}

void ScriptedKeyboard::type(Nanos at, std::string_view codes)
{
    for (char code : codes)
        press(at, static_cast<uint8_t>(code));
}

// Keys come in the order they were queued, not by time: one for 5 queued behind one for 10 has to
// wait until 10.
bool ScriptedKeyboard::key_waiting(Nanos now)
{
    if (m_keys.empty())
        return false;
    const Key &key = m_keys.front();
    return key.ready ? key.ready() : key.at <= now;
}

// The key's time is not checked here, so key_waiting() has to be asked first. An empty queue gives
// 0 and leaves m_last_was_break as it was.
uint8_t ScriptedKeyboard::read_key(Nanos)
{
    if (m_keys.empty())
        return 0;
    const uint8_t code = m_keys.front().code;
    m_last_was_break = m_keys.front().is_break;
    m_keys.pop_front();
    return code;
}

WaitHint ScriptedKeyboard::wait_hint(Nanos now) const
{
    WaitHint hint;
    // A key with a condition has no known time, so it sets no deadline.
    if (!m_keys.empty() && !m_keys.front().ready && m_keys.front().at > now)
        hint.deadline = m_keys.front().at;
    return hint;
}

// --- Console, speaker, port record ----------------------------------------------------------

bool RecordingConsole::write(std::span<const uint8_t> bytes)
{
    if (m_failing)
        return false;
    m_text.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    m_write_sizes.push_back(bytes.size());
    return true;
}

void RecordingSpeaker::start_tone(unsigned frequency)
{
    stop_tone();
    m_tones.push_back(Tone{.frequency = frequency, .start = m_clock.now(), .duration = never});
}

void RecordingSpeaker::stop_tone()
{
    // A duration of never marks the tone still sounding, so a second stop changes nothing. Started
    // at 100 and stopped at 350, a tone gets 250.
    if (!m_tones.empty() && m_tones.back().duration == never)
        m_tones.back().duration = m_clock.now() - m_tones.back().start;
}

void IoRecord::on_read(uint16_t port, uint8_t value, Nanos when)
{
    add(port, value, IoDirection::read, when);
}

void IoRecord::on_write(uint16_t port, uint8_t value, Nanos when)
{
    add(port, value, IoDirection::write, when);
}

void IoRecord::add(uint16_t port, uint8_t value, IoDirection direction, Nanos when)
{
    if (!m_accesses.empty()) {
        IoAccess &last = m_accesses.back();
        // Equal neighbours share one entry, which keeps a polling loop short: three reads of the
        // same value in a row leave a count of 3 and the time of the first. A different access in
        // between starts a new entry.
        if (last.port == port && last.value == value && last.direction == direction) {
            ++last.count;
            return;
        }
    }
    m_accesses.push_back(
        IoAccess{.port = port, .value = value, .direction = direction, .at = when, .count = 1});
}

std::vector<IoAccess> IoRecord::writes() const
{
    std::vector<IoAccess> writes;
    std::copy_if(m_accesses.begin(), m_accesses.end(), std::back_inserter(writes),
                 [](const IoAccess &access) { return access.direction == IoDirection::write; });
    return writes;
}

// --- SimMachine -------------------------------------------------------------------------------

SimMachine::SimMachine(MachineTiming timing)
    : m_machine(std::make_unique<Machine>(MachineParts{m_clock, m_keyboard, m_console, m_speaker},
                                          timing))
{
    // The observer and the probe below point into this object, so it must stay at its address
    // while the machine and clock use them.
    m_machine->set_io_observer(&m_io);
    m_clock.set_progress_probe([this] { return progress(); });
    install_machine(m_machine.get());
}

// Everything the program may do to its parts: bytes on the lines both ways, settings, console
// text, keys read, tones.
uint64_t SimMachine::progress() const
{
    // keys_left() falls as keys are read, so it is subtracted to make the count rise; the large
    // constant keeps the difference from going below zero. bytes_waiting() is handled likewise for
    // each line.
    uint64_t count = m_console.text().size() + m_speaker.tones().size() +
                     std::numeric_limits<uint32_t>::max() - m_keyboard.keys_left();
    for (const ScriptedLine *line : m_lines) {
        if (line) {
            count += line->sent().size() + line->configurations().size() +
                     line->modem_outputs().size() + std::numeric_limits<uint32_t>::max() -
                     line->bytes_waiting();
        }
    }
    return count;
}

SimMachine::~SimMachine() = default;  // the Machine uninstalls itself

ScriptedLine &SimMachine::attach_scripted_line(int index)
{
    auto line = std::make_unique<ScriptedLine>(m_clock);
    // Taken before the move, after which the unique_ptr here is empty and the machine holds the
    // line.
    ScriptedLine &scripted = *line;
    m_machine->attach_com_port(index, std::move(line));
    m_lines.at(static_cast<size_t>(index)) = &scripted;
    return scripted;
}

void SimMachine::list_in_bios(int index)
{
    m_machine->set_bios_com_address(index, standard_com_ports.at(static_cast<size_t>(index)).base);
    const auto table = m_machine->bios_data_area().first(standard_com_ports.size());
    // Counted anew from the table, not added up, so a port listed twice counts once: COM1 and COM3
    // give 2.
    const auto listed =
        std::count_if(table.begin(), table.end(), [](uint16_t b) { return b != 0; });
    m_machine->set_bios_serial_port_count(static_cast<int>(listed));
}

void SimMachine::attach_bios_entry_only(int index) { list_in_bios(index); }

void SimMachine::attach_custom_device(int index, IoDevice &device)
{
    m_machine->attach_device(standard_com_ports.at(static_cast<size_t>(index)).base, 8, device);
    list_in_bios(index);
}

ScriptedLine &SimMachine::line(int index)
{
    ScriptedLine *line = m_lines.at(static_cast<size_t>(index));
    if (!line) {
        std::fprintf(stderr, "simulated machine: COM%d has no scripted line\n", index + 1);
        std::abort();
    }
    return *line;
}

void SimMachine::set_io_recording(bool on) { m_machine->set_io_observer(on ? &m_io : nullptr); }

bool SimMachine::record_trace(const std::string &path)
{
    const auto wall_clock = [this] {
        // Virtual time 0 becomes the system clock's epoch, so the trace's times follow the
        // simulated clock and not the host's.
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(m_clock.now()));
    };
    const auto report = [](const std::string &message) {
        std::fprintf(stderr, "%s\n", message.c_str());
    };
    // The machine lets go of the old trace before it is destroyed, so it is not left with a
    // pointer to a dead one.
    m_machine->set_line_trace(nullptr);
    m_trace.reset();  // the one before is written out first
    m_trace = open_trace(path, TraceWriterParts{m_clock, wall_clock, report, path});
    // After a failed open this is null: the machine goes on without a trace, and the earlier one
    // is not restored.
    m_machine->set_line_trace(m_trace.get());
    return m_trace != nullptr;
}

std::string ProgramRun::sent_bytes(int index) const
{
    std::string bytes;
    for (const SentByte &byte : sent.at(static_cast<size_t>(index)))
        bytes += static_cast<char>(byte.byte);
    return bytes;
}

}  // namespace pc::sim
