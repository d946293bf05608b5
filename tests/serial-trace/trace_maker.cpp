// Writes the line trace of a short exchange on COM1 of the simulated machine at a given rate
// and format, for the waveform tests: bytes sent back to back and received as a burst at the
// same time, a modem input change, a pause, a few more bytes each way, a break, one last byte.
//
// usage: trace_maker FILE RATE FORMAT    (FORMAT as the trace shows it: 8N1, 7E1, 8N2, ...)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sim/sim_machine.h"

namespace {

using std::chrono::milliseconds;

constexpr uint16_t base = 0x3F8;
constexpr uint16_t rbr_thr = 0, ier = 1, lcr = 3, mcr = 4, lsr = 5, msr = 6;
constexpr uint8_t lsr_dr = 0x01, lsr_thre = 0x20, lsr_temt = 0x40;
constexpr uint8_t mcr_dtr = 0x01, mcr_rts = 0x02;
constexpr uint8_t lcr_dlab = 0x80, lcr_two_stop_bits = 0x04, lcr_break = 0x40;
constexpr unsigned divisor_clock = 115200;
constexpr int first_sent = 40, first_received = 24, later = 5;

struct LineRun {
    pc::sim::SimMachine sim;
    pc::sim::ScriptedLine &line = sim.attach_scripted_line(0);
    uint8_t format = 0;
    uint8_t mask = 0xFF;

    uint8_t in(uint16_t reg) { return sim.machine().port_read(base + reg); }
    void out(uint16_t reg, uint8_t value) { sim.machine().port_write(base + reg, value); }
    void pause(pc::Nanos length) { sim.clock().sleep_until(sim.clock().now() + length); }

    // Sends `count` bytes and takes `expected` received ones, whichever comes first.
    void exchange(int count, int expected, int seed)
    {
        int sent = 0, received = 0;
        while (sent < count || received < expected) {
            const uint8_t status = in(lsr);
            if (status & lsr_dr) {
                in(rbr_thr);
                ++received;
            }
            if ((status & lsr_thre) && sent < count)
                out(rbr_thr, static_cast<uint8_t>((sent++ * 37 + seed) & mask));
        }
        while (!(in(lsr)&lsr_temt)) {
        }
    }
    std::string burst(int count, int seed) const
    {
        std::string bytes;
        for (int index = 0; index < count; ++index)
            bytes += static_cast<char>((index * 53 + seed) & mask);
        return bytes;
    }
};

// The line control register's format bits of "8N1", "7E1", ...; false for a format unknown.
bool format_bits(const std::string &text, uint8_t &bits, uint8_t &mask)
{
    static const std::string parities = "NO?E?M?S";  // index: LCR bits 3-5
    if (text.size() != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2'))
        return false;
    const size_t parity = parities.find(text[1]);
    if (text[1] == '?' || parity == std::string::npos)
        return false;
    const int data_bits = text[0] - '0';
    bits = static_cast<uint8_t>((data_bits - 5) | (parity << 3) |
                                (text[2] == '2' ? lcr_two_stop_bits : 0));
    mask = static_cast<uint8_t>((1u << data_bits) - 1);
    return true;
}

void run(LineRun &line_run, unsigned rate)
{
    line_run.out(lcr, lcr_dlab);
    line_run.out(rbr_thr, static_cast<uint8_t>(divisor_clock / rate));
    line_run.out(ier, 0);
    line_run.out(lcr, line_run.format);
    line_run.out(mcr, mcr_dtr | mcr_rts);
    const pc::Nanos now = line_run.sim.clock().now();
    line_run.line.arrive(now + milliseconds(5), line_run.burst(first_received, 5));
    line_run.line.set_modem_inputs(now + milliseconds(40),
                                   pc::ModemInputs{true, true, false, true});
    line_run.exchange(first_sent, first_received, 11);
    line_run.in(msr);
    line_run.pause(milliseconds(100));
    line_run.line.arrive(line_run.sim.clock().now(), line_run.burst(later, 99));
    line_run.exchange(later, later, 200);
    line_run.out(lcr, line_run.format | lcr_break);
    line_run.pause(milliseconds(30));
    line_run.out(lcr, line_run.format);
    line_run.pause(milliseconds(10));
    line_run.exchange(1, 0, 0x55);
    line_run.out(mcr, 0);
    line_run.sim.machine().trace_program_end();
}

}  // namespace

int main(int argc, char **argv)
{
    LineRun line_run;
    const unsigned rate = argc == 4 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
    if (argc != 4 || rate == 0 || divisor_clock % rate != 0 ||
        !format_bits(argv[3], line_run.format, line_run.mask)) {
        std::fprintf(stderr, "usage: trace_maker FILE RATE FORMAT (RATE divides 115200)\n");
        return 2;
    }
    if (!line_run.sim.record_trace(argv[1]))
        return 1;
    run(line_run, rate);
    return 0;
}
