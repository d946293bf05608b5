// The read budget of the network lines: a few times the line's rate, a burst at most, and the
// time a spent budget is back.

#include <gtest/gtest.h>

#include "platform/host/lines/read_budget.h"
#include "platform/line_timing.h"

namespace {

using pc::Nanos;
using pc::host::ReadBudget;
using std::chrono::milliseconds;
using std::chrono::seconds;

Nanos character_time_at(uint16_t divisor)
{
    // Parity and stop bits keep their defaults, which with 8 data bits makes ten bits a character.
    pc::LineSettings settings;
    settings.divisor = divisor;
    settings.data_bits = 8;
    return pc::character_time(settings);
}

TEST(ReadBudget, StartsWithABurstAndAllowsAFewTimesTheRateAfterIt)
{
    struct Case {
        uint16_t divisor;
        size_t per_second;  // rate / 10 bits, four times over
    };
    // Divisor 96 is 115200 / 96 = 1200 bit/s, so 120 characters a second and 480 with the factor
    // of four.
    for (const Case c : {Case{96, 480}, Case{24, 1920}, Case{1, 46080}}) {
        ReadBudget budget;
        budget.set_character_time(character_time_at(c.divisor));
        const Nanos start = seconds(100);
        EXPECT_EQ(budget.available(start), ReadBudget::burst) << c.divisor;
        budget.spend(ReadBudget::burst, start);
        EXPECT_EQ(budget.available(start), 0u);
        size_t read = 0;
        // Takes whatever is allowed every 10 ms. At 480 bytes a second a step earns 4.8 bytes, so
        // the fraction must carry over: dropping it would give 4000 bytes in ten seconds instead
        // of 4800, far outside the 1% tolerance.
        for (Nanos now = start; now < start + seconds(10); now += milliseconds(10)) {
            const size_t allowed = budget.available(now);
            budget.spend(allowed, now);
            read += allowed;
        }
        EXPECT_NEAR(double(read), 10.0 * c.per_second, 0.01 * 10 * c.per_second) << c.divisor;
    }
}

TEST(ReadBudget, StartsAtTheUartsPowerOnFormat)
{
    ReadBudget budget;  // 9600 bit/s, 5 data bits: seven bits a character
    budget.spend(ReadBudget::burst, seconds(1));
    // 0.1 s at four times 9600 / 7 is about 548 bytes.
    EXPECT_NEAR(double(budget.available(seconds(1) + milliseconds(100))), 0.1 * 4 * 9600 / 7.0, 2);
}

TEST(ReadBudget, AnUnusedBudgetBuildsUpToABurstOnly)
{
    ReadBudget budget;
    budget.set_character_time(character_time_at(24));
    budget.spend(ReadBudget::burst, seconds(1));
    // 999 seconds would earn about 1.9 million bytes without the cap.
    EXPECT_EQ(budget.available(seconds(1000)), ReadBudget::burst);
}

TEST(ReadBudget, TellsWhenASpentBudgetIsBack)
{
    ReadBudget budget;
    budget.set_character_time(character_time_at(24));  // 1920 bytes a second
    const Nanos start = seconds(5);
    EXPECT_EQ(budget.available_at(512, start), start) << "available now";
    budget.spend(ReadBudget::burst, start);
    const Nanos back = budget.available_at(512, start);
    // 512 / 1920 is about 0.267 s, checked to within a millisecond.
    EXPECT_NEAR(double((back - start).count()), 512.0 / 1920 * 1e9, 1e6);
    EXPECT_LT(budget.available(back - milliseconds(1)), 512u);
    // The time must not be rounded down, or a reader waking at it would find too few bytes.
    EXPECT_GE(budget.available(back), 512u);
}

}  // namespace
