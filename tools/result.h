#pragma once

#include <string>
#include <utility>
#include <variant>

namespace unitsim {

// What went wrong, in words ready for the user: "cannot open /dev/ttyS9: No such file or directory".
struct Failure {
    std::string text;
};

Failure system_failure(const std::string &what);  // appends the text of errno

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

}  // namespace unitsim
