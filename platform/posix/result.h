#pragma once
// The result of a host call: a value, or what went wrong in words ready for the user
// ("Permission denied", "held by another program (locked)").

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pc {

struct Failure {
    std::string text;
};

// The text of `error` (an errno value).
std::string errno_text(int error);
// "what: " followed by the text of the current errno, or only the errno text when `what` is
// empty.
Failure system_failure(std::string_view what = {});

template <typename T>
class Result {
public:
    Result(T value) : m_content(std::move(value)) {}
    Result(Failure failure) : m_content(std::move(failure)) {}

    bool ok() const { return std::holds_alternative<T>(m_content); }
    T &value() { return std::get<T>(m_content); }
    const T &value() const { return std::get<T>(m_content); }
    const std::string &error() const { return std::get<Failure>(m_content).text; }

private:
    std::variant<T, Failure> m_content;
};

}  // namespace pc
