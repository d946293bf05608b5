// The line trace of an 8250 on the simulated machine, driven through its ports at COM1: the
// bytes both ways at the model's times, settings, modem lines, break, a lost line, and when
// the file is written.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim_machine.h"
#include "support/trace_file.h"

namespace {

namespace fs = std::filesystem;
using pc::ModemInputs;
using pc::Nanos;
using std::chrono::milliseconds;
using test_support::bytes_line;
using test_support::event_line;
using test_support::read_trace;
using test_support::TraceLine;

constexpr uint16_t base = 0x3F8;
constexpr uint16_t rbr_thr = 0, ier = 1, lcr = 3, mcr = 4, lsr = 5, msr = 6;
constexpr uint8_t lsr_dr = 0x01, lsr_thre = 0x20, lsr_temt = 0x40;
constexpr uint8_t mcr_dtr = 0x01, mcr_rts = 0x02, mcr_loop = 0x10;
constexpr uint8_t dlab = 0x80, lcr_8n1 = 0x03, lcr_break = 0x40;
constexpr Nanos char_9600_8n1{1'041'666};
constexpr uint8_t key_esc = 27;

class UartTraceTest : public ::testing::Test {
protected:
    UartTraceTest()
        : m_path(fs::temp_directory_path() /
                 ("uart_trace_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
        EXPECT_TRUE(sim.record_trace(m_path.string()));
    }
    ~UartTraceTest() override
    {
        std::error_code error;
        fs::remove(m_path, error);
    }

    uint8_t in(uint16_t reg) { return sim.machine().port_read(base + reg); }
    void out(uint16_t reg, uint8_t value) { sim.machine().port_write(base + reg, value); }
    Nanos now() { return sim.clock().now(); }
    void wait_until(Nanos at) { sim.clock().sleep_until(at); }

    // 9600 8N1; returns the time the settings took effect, the trace's first event.
    Nanos program_9600()
    {
        out(lcr, dlab);
        out(rbr_thr, 12);
        out(ier, 0);
        out(lcr, lcr_8n1);
        return now();
    }
    void send_polling(std::string_view bytes)
    {
        for (char byte : bytes) {
            while (!(in(lsr)&lsr_thre)) {
            }
            out(rbr_thr, static_cast<uint8_t>(byte));
        }
        while (!(in(lsr)&lsr_temt)) {
        }
    }
    std::string receive_polling(size_t count)
    {
        std::string bytes;
        while (bytes.size() < count) {
            if (in(lsr)&lsr_dr)
                bytes += static_cast<char>(in(rbr_thr));
        }
        return bytes;
    }
    std::vector<TraceLine> lines() const { return read_trace(m_path.string()); }
    std::vector<TraceLine> finished_lines()
    {
        sim.machine().trace_program_end();
        return lines();
    }

    pc::sim::SimMachine sim;
    pc::sim::ScriptedLine &line = sim.attach_scripted_line(0);
    fs::path m_path;
};

TEST_F(UartTraceTest, SentBytesAreTimedAsTheyLeaveTheShiftRegister)
{
    const Nanos origin = program_9600();
    send_polling("xyz");
    const Nanos end = now();
    const std::vector<TraceLine> expected = {
        event_line(Nanos{0}, "COM1", '>', "settings 9600 8N1"),
        bytes_line(line.sent().at(0).at + char_9600_8n1 - origin, "COM1", '>', "xyz"),
        event_line(end - origin, "all", '>', "program end"),
    };
    EXPECT_EQ(finished_lines(), expected);
}

// Received bytes are timed as they entered RBR: at their arrival, or one character time after
// the previous one. Within two character times they share a line.
TEST_F(UartTraceTest, ReceivedBytesGroupAcrossTheTwoCharacterTimeGap)
{
    const Nanos origin = program_9600();
    const Nanos first = milliseconds(10);
    const Nanos third = first + 3 * char_9600_8n1;  // two character times after the second
    const Nanos fourth = third + 2 * char_9600_8n1 + std::chrono::microseconds(1);
    line.arrive(first, "AB");
    line.arrive(third, "C");
    line.arrive(fourth, "D");
    EXPECT_EQ(receive_polling(4), "ABCD");
    const std::vector<TraceLine> expected = {
        event_line(Nanos{0}, "COM1", '>', "settings 9600 8N1"),
        bytes_line(first - origin, "COM1", '<', "ABC"),
        bytes_line(fourth - origin, "COM1", '<', "D"),
    };
    std::vector<TraceLine> traced = finished_lines();
    ASSERT_FALSE(traced.empty());
    traced.pop_back();  // the end
    EXPECT_EQ(traced, expected);
}

TEST_F(UartTraceTest, ModemLinesAndBreakAreEventsOfTheirOwn)
{
    const Nanos origin = program_9600();
    std::vector<TraceLine> expected = {event_line(Nanos{0}, "COM1", '>', "settings 9600 8N1")};
    const auto expect = [&](char direction, std::string event) {
        expected.push_back(event_line(now() - origin, "COM1", direction, std::move(event)));
    };
    out(mcr, mcr_dtr | mcr_rts);
    expect('>', "DTR on RTS on");
    out(mcr, mcr_dtr | mcr_rts);  // no change, no line
    in(msr);
    expect('<', "CTS off DSR off RI off DCD off");
    line.set_modem_inputs(milliseconds(5),
                          ModemInputs{.cts = true, .dsr = true, .ri = false, .dcd = true});
    wait_until(milliseconds(6));
    in(msr);
    expect('<', "CTS on DSR on RI off DCD on");
    wait_until(milliseconds(7));
    out(lcr, lcr_8n1 | lcr_break);
    expect('>', "break on");
    wait_until(milliseconds(8));
    out(lcr, lcr_8n1);
    expect('>', "break off");
    out(lcr, lcr_8n1 | 0x08);  // odd parity
    expect('>', "settings 9600 8O1");
    // Loop-back rewires the inputs to the outputs at once, and the chip holds its pins
    // inactive.
    out(mcr, mcr_dtr | mcr_loop);
    expect('<', "CTS off DSR on RI off DCD off");
    expect('>', "DTR off RTS off");
    std::vector<TraceLine> traced = finished_lines();
    ASSERT_FALSE(traced.empty());
    traced.pop_back();
    EXPECT_EQ(traced, expected);
}

TEST_F(UartTraceTest, ALostLineIsWrittenAtOnceAndItsReturnFollows)
{
    const Nanos origin = program_9600();
    line.lose_line(milliseconds(5), milliseconds(8));
    wait_until(milliseconds(5));
    in(lsr);
    const Nanos lost = now();
    const std::vector<TraceLine> written = {
        event_line(Nanos{0}, "COM1", '>', "settings 9600 8N1"),
        event_line(lost - origin, "COM1", '<', "line lost"),
    };
    EXPECT_EQ(lines(), written) << "written when the line was lost";
    wait_until(milliseconds(8));
    in(lsr);
    const Nanos back = now();
    std::vector<TraceLine> expected = written;
    expected.push_back(event_line(back - origin, "COM1", '<', "line back"));
    std::vector<TraceLine> traced = finished_lines();
    ASSERT_FALSE(traced.empty());
    traced.pop_back();
    EXPECT_EQ(traced, expected);
}

// A break request makes the machine write the trace out as it hands the program its Esc; an
// Esc typed waits for the trace's next second.
TEST_F(UartTraceTest, TheTraceIsWrittenOutAtABreakRequest)
{
    struct Case {
        const char *what;
        bool is_break;
        size_t lines_written;
    };
    const Case cases[] = {{"break request", true, 2}, {"Esc typed", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim.record_trace(m_path.string()));  // a fresh file
        program_9600();
        send_polling("a");
        if (c.is_break)
            sim.keyboard().request_break(now());
        else
            sim.keyboard().press(now(), key_esc);
        EXPECT_EQ(sim.machine().read_key(), key_esc);
        EXPECT_EQ(lines().size(), c.lines_written);
        out(lcr, lcr_8n1 | 0x04);  // two stop bits: the next case starts with new settings
    }
}

}  // namespace
