#pragma once
// A move-only owner of one descriptor, and the result of a host call: a value, or what went
// wrong in words ready for the user ("Permission denied", "held by another program (locked)").

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pc::host {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    void reset() noexcept;  // closes the descriptor now

private:
    int m_fd = -1;
};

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

}  // namespace pc::host
