/*
 * Drives a loopback line by hand, with made-up times instead of a clock. Sent bytes must come back
 * in order, modem outputs must reappear as inputs, and the wait hint must ask for a look only
 * while a byte is pending.
 */
#include "platform/host/lines/loop_line.h"

#include <gtest/gtest.h>

namespace pc::host {
namespace {

using namespace std::chrono_literals;

constexpr Nanos start = std::chrono::seconds(5);

TEST(LoopLine, ReceivesWhatItSendsInOrder)
{
    LoopLine line;
    EXPECT_TRUE(line.can_transmit(start));
    EXPECT_FALSE(line.receive(start));
    // Zero is among the bytes because a received 0x00 must differ from an empty result.
    for (uint8_t byte : {0x00, 0x41, 0xFF})
        line.transmit(byte, start);
    EXPECT_EQ(line.receive(start + 1ms), 0x00);
    EXPECT_EQ(line.receive(start + 2ms), 0x41);
    EXPECT_EQ(line.receive(start + 3ms), 0xFF);
    EXPECT_FALSE(line.receive(start + 4ms));
}

TEST(LoopLine, WiresRtsToCtsAndDtrToDsrAndDcd)
{
    struct Case {
        ModemOutputs outputs;
        ModemInputs inputs;
    };
    const Case cases[] = {
        {{.dtr = false, .rts = false}, {.cts = false, .dsr = false, .ri = false, .dcd = false}},
        {{.dtr = true, .rts = false}, {.cts = false, .dsr = true, .ri = false, .dcd = true}},
        {{.dtr = false, .rts = true}, {.cts = true, .dsr = false, .ri = false, .dcd = false}},
        {{.dtr = true, .rts = true}, {.cts = true, .dsr = true, .ri = false, .dcd = true}},
    };
    LoopLine line;
    // One line serves all four cases, so inputs must also fall again: DSR and DCD, raised by the
    // second case, are off in the third.
    for (const Case &c : cases) {
        line.set_modem_outputs(c.outputs);
        EXPECT_EQ(line.modem_inputs(start), c.inputs) << c.outputs.dtr << c.outputs.rts;
    }
}

TEST(LoopLine, AsksToBeLookedAtOnlyWhileABytesIsOnItsWay)
{
    LoopLine line;
    EXPECT_EQ(line.wait_hint(start).deadline, never);
    EXPECT_EQ(line.wait_hint(start).fd, -1);
    line.transmit(7, start);
    // A deadline equal to the time asked about means look now, without sleeping.
    EXPECT_EQ(line.wait_hint(start + 1ms).deadline, start + 1ms);
    EXPECT_EQ(line.receive(start + 1ms), 7);
    EXPECT_EQ(line.wait_hint(start + 1ms).deadline, never);
}

}  // namespace
}  // namespace pc::host
