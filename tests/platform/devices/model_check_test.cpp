// The models' self-checks: a broken rule aborts with its name in the builds that check, and the
// rules the 8250 checks its state against name each fault planted in a register file.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devices/pic8259.h"
#include "platform/devices/uart8250.h"
#include "platform/model_check.h"

namespace {

using State = pc::Uart8250::RuleState;

constexpr uint8_t ier_rx = 0x01, ier_thre = 0x02, ier_modem = 0x08;
// Modem status is code 0x00, so an iir left out of a State does not mean "nothing pending" but
// "modem status reported". That is why a quiet state has to name iir_none explicitly.
constexpr uint8_t iir_none = 0x01, iir_rx = 0x04, iir_thre = 0x02, iir_modem = 0x00;
constexpr uint8_t lsr_dr = 0x01, lsr_overrun = 0x02, lsr_thre = 0x20, lsr_temt = 0x40;
constexpr uint8_t msr_delta_cts = 0x01;

// 0x20 | 0x40 = 0x60; with a received byte on top, empty | lsr_dr is 0x61.
constexpr uint8_t empty = lsr_thre | lsr_temt;  // THR and the shift register both empty

// The checks abort in builds that have them; the others skip these tests.
class ModelCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and gtest then leaves the test body out, so no death is
        // expected where nothing would abort.
        if (!pc::model_checks)
            GTEST_SKIP() << "this build has no model checks (SERIAL_TOOLS_CHECKS off)";
        // In this style the child process runs the test again from its start up to the death
        // statement, so what stands before an EXPECT_DEATH has to give the same state each time.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(ModelCheck, BrokenRuleAbortsNamingIt)
{
    // The statement dies in a child process, and the second argument is a pattern searched for in
    // what the child wrote to stderr.
    EXPECT_DEATH(pc::model_check(false, "a planted rule"), "model rule broken: a planted rule");
    EXPECT_DEATH(pc::model_check_broken("another planted rule"), "another planted rule");
    // These two run in the test process itself: a condition that holds and a null rule name must
    // both return, or the whole test program would abort here.
    pc::model_check(true, "a rule that holds");
    pc::model_check_broken(nullptr);
}

TEST_F(ModelCheck, PicAbortsWhenALineNotDeliveredGoesInService)
{
    pc::Pic8259 pic;
    pic.io_write(1, 0x00);  // every line unmasked
    // connect takes a line number and returns a source handle. set_level wants the handle, while
    // acknowledge wants the line number.
    const int com1 = pic.connect(4);
    const int com2 = pic.connect(3);
    EXPECT_DEATH(pic.acknowledge(4), "only the pending line is acknowledged") << "nothing requests";
    pic.set_level(com2, true);
    pic.set_level(com1, true);
    EXPECT_DEATH(pic.acknowledge(4), "only the pending line") << "line 3 comes first";
    pic.acknowledge(3);
    EXPECT_DEATH(pic.acknowledge(4), "only the pending line") << "line 3 in service blocks it";
    // Lines run from 0 to 7, so 8 is the first number out of range.
    EXPECT_DEATH(pic.connect(8), "a source is on one of the eight lines");
}

// One register state and the verdict expected for it; `what` only labels a failure.
struct StateCase {
    const char *what;
    State state;
    const char *broken;  // a part of the rule named, or nullptr for a state that keeps them all
};

// Fields not named are 0: nothing enabled, no interrupt held, the shift register free.
const std::vector<StateCase> state_cases = {
    {"power-on", {.iir = iir_none, .lsr = empty}, nullptr},
    {"a byte shifting, THR empty", {.iir = iir_none, .lsr = lsr_thre, .shifting = true}, nullptr},
    {"received data reported",
     {.ier = ier_rx | ier_thre, .iir = iir_rx, .lsr = empty | lsr_dr},
     nullptr},
    {"THR empty reported",
     {.ier = ier_thre, .iir = iir_thre, .lsr = empty, .thre_interrupt = true},
     nullptr},
    {"modem status reported",
     {.ier = ier_modem, .iir = iir_modem, .lsr = empty, .msr = msr_delta_cts},
     nullptr},
    {"TEMT with THR full", {.iir = iir_none, .lsr = lsr_temt}, "TEMT"},
    {"TEMT while shifting", {.iir = iir_none, .lsr = empty, .shifting = true}, "TEMT"},
    {"no TEMT with all empty", {.iir = iir_none, .lsr = lsr_thre}, "TEMT"},
    {"an overrun shown", {.iir = iir_none, .lsr = empty | lsr_overrun}, "error bits"},
    {"LSR bit 7", {.iir = iir_none, .lsr = empty | 0x80}, "error bits"},
    {"IER high bits", {.ier = 0x10, .iir = iir_none, .lsr = empty}, "IER keeps"},
    {"THRE interrupt with THR full", {.iir = iir_none, .thre_interrupt = true}, "THRE interrupt"},
    {"IIR none with received data enabled",
     {.ier = ier_rx, .iir = iir_none, .lsr = empty | lsr_dr},
     "pending enabled"},
    {"IIR none with modem status enabled",
     {.ier = ier_modem, .iir = iir_none, .lsr = empty, .msr = msr_delta_cts},
     "pending enabled"},
    {"received data with RBR empty",
     {.ier = ier_rx, .iir = iir_rx, .lsr = empty},
     "received data only"},
    {"received data not enabled", {.iir = iir_rx, .lsr = empty | lsr_dr}, "received data only"},
    {"THR empty above received data",
     {.ier = ier_rx | ier_thre, .iir = iir_thre, .lsr = empty | lsr_dr, .thre_interrupt = true},
     "THR empty only"},
    {"modem status with no change",
     {.ier = ier_modem, .iir = iir_modem, .lsr = empty},
     "modem status only"},
    {"modem status above THR empty",
     {.ier = ier_thre | ier_modem,
      .iir = iir_modem,
      .lsr = empty,
      .msr = msr_delta_cts,
      .thre_interrupt = true},
     "modem status only"},
    {"line status, which has no cause here", {.iir = 0x06, .lsr = empty}, "four codes"},
};

// A plain TEST, not the fixture: broken_rule returns the rule's name instead of aborting, so the
// table can be checked in builds without model checks too.
TEST(UartRules, EachPlantedFaultIsNamedAndSoundStatesPass)
{
    for (const StateCase &c : state_cases) {
        SCOPED_TRACE(c.what);
        const char *broken = pc::Uart8250::broken_rule(c.state);
        if (!c.broken) {
            // The message is streamed only when the expectation fails, and then `broken` is not
            // null.
            EXPECT_EQ(broken, nullptr) << broken;
            continue;
        }
        // ASSERT, because building a std::string from a null pointer below would be undefined. A
        // failure here also ends the loop, so later rows are not tried.
        ASSERT_NE(broken, nullptr);
        EXPECT_NE(std::string(broken).find(c.broken), std::string::npos) << broken;
    }
}

}  // namespace
