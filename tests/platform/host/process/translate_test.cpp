// Filling the arguments into a translated text: in order for "%s", by number for "%N$s".

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/process/translate.h"

namespace pc::host {
namespace {

TEST(FillIn, PutsEachArgumentInItsPlace)
{
    struct Case {
        const char *text;
        std::vector<std::string> arguments;
        std::string expected;
    };
    // Filled-in text is not scanned again: with "%s" and "end", the first argument's own "%s"
    // stays literal and "end" goes to the second place. A place without an argument, such as
    // "%9$s" with one given, stays as written, as does a percent sign that starts no place.
    const Case cases[] = {
        {"line back", {}, "line back"},
        {"line lost (%s); retrying", {"hung up"}, "line lost (hung up); retrying"},
        {"%s found; set %s to choose another",
         {"/dev/ttyS0", "COM1"},
         "/dev/ttyS0 found; set COM1 to choose another"},
        {"%2$s: %1$s", {"first", "second"}, "second: first"},
        {"an argument with %s in it: %s", {"%s", "end"}, "an argument with %s in it: end"},
        {"more places than arguments: %s %s", {"one"}, "more places than arguments: one %s"},
        {"100% sure, %s", {"yes"}, "100% sure, yes"},
        {"ends in %", {"x"}, "ends in %"},
        {"%9$s is no argument", {"x"}, "%9$s is no argument"},
    };
    for (const Case &c : cases) {
        // The views borrow the strings in the case, which outlive the call.
        const std::vector<std::string_view> views(c.arguments.begin(), c.arguments.end());
        std::string filled;
        // A braced list has its length fixed at compile time, so each argument count needs its own
        // branch; a case with three arguments would need another.
        switch (views.size()) {
        case 0: filled = fill_in(c.text, {}); break;
        case 1: filled = fill_in(c.text, {views[0]}); break;
        default: filled = fill_in(c.text, {views[0], views[1]}); break;
        }
        EXPECT_EQ(filled, c.expected) << c.text;
    }
}

TEST(Translate, WithoutACatalogueTheTextIsTheEnglishOne)
{
    // Compares characters, since pointer equality would depend on where the literals are stored.
    EXPECT_STREQ(tr("line back"), "line back");
    EXPECT_EQ(tr("line lost (%s); retrying", std::string("hung up")),
              "line lost (hung up); retrying");
}

}  // namespace
}  // namespace pc::host
