// The sender's whole run on the simulated machine: the lead byte and the frame on COM1, the
// percentage after every byte, keys and Esc during the transfer, a missing port, send waits
// that run out, and a unit that talks back. Each run is a fresh child process on virtual time.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/status.h"
#include "platform/dos.h"
#include "platform/sim/sim_machine.h"
#include "support/dos_text.h"
#include "support/trace_file.h"
#include "tolvex/tolvex.h"

namespace {

namespace fs = std::filesystem;
using pc::Nanos;
using pc::sim::IoAccess;
using pc::sim::IoDirection;
using pc::sim::ProgramRun;
using pc::sim::RunEnd;
using pc::sim::ScriptedLine;
using pc::sim::SimMachine;
using pc::sim::Tone;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr uint16_t com1 = 0x3F8;
constexpr uint16_t com1_thr = com1 + 0;
constexpr uint16_t com1_ier = com1 + 1;
constexpr uint16_t com1_mcr = com1 + 4;
constexpr uint16_t pic_imr = 0x21;
constexpr uint8_t irq4_mask = 1 << 4;

constexpr Nanos character_time{2'083'333};  // 10 bits at 4800 baud
constexpr Nanos beep_time = milliseconds(300);
// A transmit wait that runs out: 32767 status reads at one microsecond each.
constexpr Nanos send_wait = microseconds(32767);

const std::string one_byte_frame("\xE6\x20\x00\x20\x00\x41\xE6\x00\x41", 9);

using test_support::dos_text;

const std::string ok_text = "\rO.K.\r\n";
const std::string abort_text = dos_text("\nПередача прервана...\n");

// What the screen shows after the first `passes` passes of a frame of `frame_size` bytes.
std::string percentages(size_t frame_size, size_t passes)
{
    std::string text;
    for (size_t pass = 0; pass < passes; ++pass) {
        text += '\r';
        text += std::to_string(pass * 100 / frame_size);
        text += '%';
    }
    return text;
}

// The frame of a longer image, its checksum taken from the sender's own routine.
std::string frame_of(const std::string &image)
{
    const uint16_t end = static_cast<uint16_t>(0x2000 + image.size() - 1);
    const uint16_t sum = C_Summ(reinterpret_cast<const uint8_t *>(image.data()),
                                static_cast<uint32_t>(image.size()));
    std::string frame("\xE6\x20\x00", 3);
    frame += static_cast<char>(end >> 8);
    frame += static_cast<char>(end & 0xFF);
    frame += image;
    frame += '\xE6';
    frame += static_cast<char>(sum >> 8);
    frame += static_cast<char>(sum & 0xFF);
    return frame;
}

std::vector<Tone> tones_of(unsigned frequency, const ProgramRun &run)
{
    std::vector<Tone> found;
    std::copy_if(run.tones.begin(), run.tones.end(), std::back_inserter(found),
                 [frequency](const Tone &tone) { return tone.frequency == frequency; });
    return found;
}

void expect_beeps(const ProgramRun &run, unsigned frequency, size_t count)
{
    EXPECT_EQ(run.tones.size(), count) << "no tone of another pitch";
    const std::vector<Tone> tones = tones_of(frequency, run);
    EXPECT_EQ(tones.size(), count) << frequency << " Hz";
    for (const Tone &tone : tones)
        EXPECT_EQ(tone.duration, beep_time);
}

long reads_of(uint16_t port, const ProgramRun &run)
{
    long reads = 0;
    for (const IoAccess &access : run.io) {
        if (access.port == port && access.direction == IoDirection::read)
            reads += access.count;
    }
    return reads;
}

// Async_Close's writes end the run: IRQ 4 masked, the UART's interrupts off, its modem lines
// and OUT2 dropped, and nothing written after them.
void expect_port_closed_last(const ProgramRun &run)
{
    std::vector<IoAccess> writes;
    std::copy_if(run.io.begin(), run.io.end(), std::back_inserter(writes),
                 [](const IoAccess &access) { return access.direction == IoDirection::write; });
    ASSERT_GE(writes.size(), 3u);
    const IoAccess *last = &writes[writes.size() - 3];
    EXPECT_EQ(last[0].port, pic_imr);
    EXPECT_EQ(last[0].value & irq4_mask, irq4_mask);
    EXPECT_EQ(last[1].port, com1_ier);
    EXPECT_EQ(last[1].value, 0);
    EXPECT_EQ(last[2].port, com1_mcr);
    EXPECT_EQ(last[2].value, 0);
}

// A key that becomes readable once the percentage of pass `pass` is on the screen, so the
// sender reads it in that pass.
void press_in_pass(SimMachine &sim, size_t pass, uint8_t code)
{
    sim.keyboard().press_when(
        [&sim, pass] {
            const std::string &text = sim.console().text();
            return static_cast<size_t>(std::count(text.begin(), text.end(), '%')) > pass;
        },
        code);
}

using LineScript = std::function<void(SimMachine &, ScriptedLine &)>;

// A temporary directory for the image file, and the sender run on it with COM1 attached.
class SenderRun : public ::testing::Test {
protected:
    SenderRun()
        : m_dir(fs::temp_directory_path() /
                ("tolvex_sim_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
        fs::create_directories(m_dir);
    }
    ~SenderRun() override
    {
        std::error_code error;
        fs::remove_all(m_dir, error);
    }

    std::string image_file(const std::string &image)
    {
        const fs::path path = m_dir / "image.bin";
        std::ofstream(path, std::ios::binary) << image;
        return path.string();
    }

    ProgramRun send(const std::string &image, LineScript script = {})
    {
        return pc::sim::run_program(dos_main, {"tolvex", image_file(image)},
                                    [script](SimMachine &sim) {
                                        ScriptedLine &line = sim.attach_scripted_line(0);
                                        if (script)
                                            script(sim, line);
                                    });
    }

    fs::path m_dir;
};

TEST_F(SenderRun, SmallImagesGoOutWholeBehindTheLeadByteWithTheirPercentages)
{
    struct Case {
        std::string image;
        std::string frame;
        std::string console;
    };
    const Case cases[] = {
        {"A", one_byte_frame, "\r0%\r11%\r22%\r33%\r44%\r55%\r66%\r77%\r88%\rO.K.\r\n"},
        {"abc", std::string("\xE6\x20\x00\x20\x02\x61\x62\x63\xE6\xC3\x26", 11),
         "\r0%\r9%\r18%\r27%\r36%\r45%\r54%\r63%\r72%\r81%\r90%\rO.K.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        const ProgramRun run = send(c.image);
        ASSERT_EQ(run.end, RunEnd::returned);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.console, c.console);
        EXPECT_EQ(run.sent_bytes(0), std::string(1, '\0') + c.frame);
        EXPECT_TRUE(run.tones.empty());
        expect_port_closed_last(run);
    }
}

TEST_F(SenderRun, LineIsSetTo4800Baud8N1AndTheBytesFollowBackToBack)
{
    const ProgramRun run = send("A");
    ASSERT_EQ(run.end, RunEnd::returned);
    ASSERT_FALSE(run.configurations[0].empty());
    EXPECT_EQ(run.configurations[0].back().settings, (pc::LineSettings{.divisor = 24,
                                                                       .data_bits = 8,
                                                                       .parity = pc::Parity::none,
                                                                       .stop_bits = 1,
                                                                       .send_break = false}));
    const auto &sent = run.sent[0];
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_GE(sent[0].at, run.configurations[0].back().at) << "sent on the configured line";
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].at - sent[i - 1].at, character_time) << "byte " << i;
}

// The trace of a one-byte load: the settings, the modem lines, the lead byte and the frame at
// the times the UART sent them (each as it left the shift register), in the order they came.
// The port is closed (DTR and RTS off) while the last two bytes are still in the UART: they
// follow that line.
TEST_F(SenderRun, TraceShowsTheLoadAsTheUartTimedIt)
{
    struct Case {
        const char *what;
        Nanos hold_after_lead;  // the line takes no byte for this long after the lead byte
        std::vector<size_t> line_sizes;
    };
    const Case cases[] = {
        {"back to back", Nanos{0}, {8, 2}},
        {"a pause of three characters: the lead byte alone", 3 * character_time, {1, 7, 2}},
    };
    const std::string trace_path = (m_dir / "trace").string();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun run = send("A", [&](SimMachine &sim, ScriptedLine &line) {
            sim.record_trace(trace_path);
            line.on_transmit([&line, hold = c.hold_after_lead](uint8_t, Nanos at) {
                if (line.sent().size() == 1)
                    line.hold_transmitter(at + character_time, at + character_time + hold);
            });
        });
        ASSERT_EQ(run.end, RunEnd::returned);
        const auto &sent = run.sent[0];
        ASSERT_EQ(run.sent_bytes(0), std::string(1, '\0') + one_byte_frame);
        ASSERT_EQ(run.configurations[0].size(), 1u);

        test_support::ExpectedTrace expected;
        expected.add_event(run.configurations[0][0].at, "COM1", '>', "settings 4800 8N1");
        for (const auto &change : run.modem_outputs[0])
            expected.add_event(change.at, "COM1", '>',
                               std::string("DTR ") + test_support::on_off(change.outputs.dtr) +
                                   " RTS " + test_support::on_off(change.outputs.rts));
        size_t first = 0;
        for (size_t size : c.line_sizes) {
            for (size_t index = first + 1; index < first + size; ++index)
                EXPECT_EQ(sent[index].at - sent[index - 1].at, character_time) << index;
            expected.add_bytes(sent[first].at + character_time, "COM1", '>',
                               run.sent_bytes(0).substr(first, size));
            first += size;
        }
        expected.add_event(run.end_time, "all", '>', "program end");
        EXPECT_EQ(test_support::read_trace(trace_path), expected.lines());
    }
}

// Keys scripted to be read in a given pass over the one-byte image's nine frame bytes.
TEST_F(SenderRun, KeysDuringTheTransferBeepOrAbort)
{
    struct Case {
        const char *name;
        std::string keys;  // all readable from `pass` on, read one a pass
        size_t pass;
        std::optional<size_t> abort_pass;  // the pass whose key is Esc
        size_t low_beeps;                  // 100 Hz signals
    };
    const Case cases[] = {
        {"another key beeps and the transfer goes on", "a", 3, std::nullopt, 1},
        {"keys are read one a pass", "ab", 2, std::nullopt, 2},
        {"a function key beeps twice and the transfer goes on", std::string("\0\x3B", 2), 5,
         std::nullopt, 2},
        {"a function key with scan code 27 aborts on its second code", std::string("\0\x1B", 2), 3,
         4, 1},
        {"Esc in the first pass", "\x1B", 0, 0, 0},
        {"Esc mid-frame", "\x1B", 4, 4, 0},
        {"Esc in the pass of the last frame byte", "\x1B", 8, 8, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = send("A", [&c](SimMachine &sim, ScriptedLine &) {
            for (char key : c.keys)
                press_in_pass(sim, c.pass, static_cast<uint8_t>(key));
        });
        ASSERT_EQ(run.end, RunEnd::returned);
        EXPECT_EQ(run.status, c.abort_pass ? STATUS_ABORTED : STATUS_OK);
        const size_t passes = c.abort_pass ? *c.abort_pass + 1 : one_byte_frame.size();
        std::string shown = percentages(one_byte_frame.size(), passes);
        shown += c.abort_pass ? abort_text : ok_text;
        EXPECT_EQ(run.console, shown);
        std::string sent(1, '\0');
        sent += one_byte_frame.substr(0, passes);
        EXPECT_EQ(run.sent_bytes(0), sent) << "the byte of the Esc pass is the last one sent";
        expect_beeps(run, 100, c.low_beeps);
        expect_port_closed_last(run);
    }
}

TEST_F(SenderRun, MissingPortBeepsOnceAndSendsNothing)
{
    // COM2 is installed, COM1 is not: the BIOS table lists 0 for COM1.
    const ProgramRun run =
        pc::sim::run_program(dos_main, {"tolvex", image_file("A")},
                             [](SimMachine &sim) { sim.attach_scripted_line(1); });
    ASSERT_EQ(run.end, RunEnd::returned);
    EXPECT_EQ(run.status, STATUS_PORT_FAILED);
    EXPECT_EQ(run.console, dos_text("\nНе могу открыть последовательный порт - 0\n"));
    ASSERT_EQ(run.tones.size(), 1u);
    EXPECT_EQ(run.tones[0].frequency, 2000u);
    EXPECT_EQ(run.tones[0].duration, beep_time);
    EXPECT_TRUE(run.sent[1].empty());
    for (const IoAccess &access : run.io)
        EXPECT_NE(access.direction, IoDirection::write) << "port " << std::hex << access.port;
}

// The line stops taking bytes when frame byte `held_after` enters the shift register. The
// next byte waits in THR, so the sends after it run out one by one, each followed by its
// 2000 Hz signal; the hold ends halfway through the signal of the `lost`-th failure.
TEST_F(SenderRun, SendWaitsThatRunOutLoseThoseBytesAndEndWithTheirCount)
{
    struct Case {
        const char *name;
        size_t held_after;  // frame index
        size_t lost;
    };
    const Case cases[] = {
        {"one byte lost mid-frame", 3, 1},
        {"three bytes lost mid-frame", 10, 3},
        {"the last two bytes lost", 20, 2},
    };
    std::string image;
    for (char byte = 0x10; byte < 0x20; ++byte)
        image += byte;
    const std::string frame = frame_of(image);
    ASSERT_EQ(frame.size(), 24u);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Nanos hold =
            send_wait + static_cast<long>(c.lost - 1) * (send_wait + beep_time) + beep_time / 2;
        const ProgramRun run = send(image, [&c, hold](SimMachine &, ScriptedLine &line) {
            line.on_transmit([&line, &c, hold, count = size_t{0}](uint8_t, Nanos at) mutable {
                if (count++ == c.held_after + 1)  // the lead byte comes first
                    line.hold_transmitter(at, at + hold);
            });
        });
        ASSERT_EQ(run.end, RunEnd::returned);
        EXPECT_EQ(run.status, STATUS_SEND_FAILED);
        EXPECT_EQ(run.console, percentages(frame.size(), frame.size()) +
                                   dos_text("\rОшибка передачи - не передано байтов: " +
                                            std::to_string(c.lost) + "\n"));
        std::string expected = frame;
        expected.erase(c.held_after + 2, c.lost);
        EXPECT_EQ(run.sent_bytes(0), std::string(1, '\0') + expected);
        expect_beeps(run, 2000, c.lost);
        expect_port_closed_last(run);
    }
}

// The line takes nothing for a while just as the last bytes wait in the UART: the end of the
// run waits for them, as a real UART sends them after the program has ended, and a line that
// never takes them again still lets the run end.
TEST_F(SenderRun, TheLastBytesStillInTheUartGoOutAfterTheProgramEnds)
{
    struct Case {
        const char *name;
        Nanos hold;
        bool all_sent;
    };
    const Case cases[] = {
        {"a line that pauses for 150 ms", std::chrono::milliseconds(150), true},
        {"a line that takes nothing more", std::chrono::hours(1), false},
    };
    const std::string image = "abc";
    const std::string all = std::string(1, '\0') + frame_of(image);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = send(image, [&c, &all](SimMachine &, ScriptedLine &line) {
            line.on_transmit([&line, &c, &all, count = size_t{0}](uint8_t, Nanos at) mutable {
                if (++count == all.size() - 1)  // the last one goes into THR meanwhile
                    line.hold_transmitter(at + character_time / 2, at + c.hold);
            });
        });
        ASSERT_EQ(run.end, RunEnd::returned);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.tones.empty()) << "no send of the program ran out";
        EXPECT_EQ(run.sent_bytes(0), c.all_sent ? all : all.substr(0, all.size() - 1));
    }
}

// The unit sends all through the transfer, more than the 2048-byte ring holds: the interrupt
// takes every byte, nobody reads them, and the load is not disturbed.
TEST_F(SenderRun, BytesFromTheUnitCollectUnreadAndDoNoHarm)
{
    std::string image;
    for (int i = 0; i < 2500; ++i)
        image += static_cast<char>(i * 7 + 3);
    const std::string frame = frame_of(image);
    const ProgramRun run = send(image, [](SimMachine &, ScriptedLine &line) {
        line.arrive(Nanos{0}, std::string(3000, '\x55'));
    });
    ASSERT_EQ(run.end, RunEnd::returned);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, percentages(frame.size(), frame.size()) + ok_text);
    EXPECT_EQ(run.sent_bytes(0), std::string(1, '\0') + frame);
    EXPECT_TRUE(run.tones.empty());
    EXPECT_GT(reads_of(com1_thr, run), 2048) << "received bytes were taken by the interrupt";
    expect_port_closed_last(run);
}

}  // namespace
