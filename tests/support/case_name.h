#pragma once
// Names for the cases of a parameterised test, so that a case reads as what it is
// ("Values/ParsesAValue.IntoThePortItNames/tcp_host_4001") and not as the bytes of its
// parameter. A test name holds letters, digits and '_' only: each run of other characters
// becomes one '_'.
//
//     INSTANTIATE_TEST_SUITE_P(Values, ParsesAValue, testing::ValuesIn(cases),
//                              cases_named_by([](const ParseCase &c) { return c.value; }));

#include <cctype>
#include <string>
#include <string_view>

inline std::string case_name(std::string_view what)
{
    if (what.empty())
        return "empty";
    std::string name;
    for (const unsigned char c : what) {
        if (std::isalnum(c))
            name += static_cast<char>(c);
        else if (name.empty() || name.back() != '_')
            name += '_';  // a run of them is one '_'
    }
    return name;
}

// The name generator for INSTANTIATE_TEST_SUITE_P: `describe` says what a case is.
template <typename Describe>
auto cases_named_by(Describe describe)
{
    return [describe](const auto &info) { return case_name(describe(info.param)); };
}

// The same with the case's number first, for cases named by values that may differ only in
// characters a name cannot hold ("tcp:[::1]:23", "tcp:::1:23"), or by a part of them.
template <typename Describe>
auto cases_numbered_and_named_by(Describe describe)
{
    return [describe](const auto &info) {
        return std::to_string(info.index) + "_" + case_name(describe(info.param));
    };
}
