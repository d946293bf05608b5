// The port configuration under any values of COM1 to COM4: a value that parses gives a
// configuration that reads back the same from its own text, and choose_ports gives each port
// its variable's value or, when unset, the next on-board UART that no variable names.
//
// Input: up to five fields separated by zero bytes: COM1 to COM4 (a field starting with 0x01
// is an unset variable) and the on-board UARTs found, separated by newlines.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/host/lines/port_config.h"

namespace {

using namespace pc::host;

constexpr char unset_marker = '\x01';

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        fields.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return fields;
        start = end + 1;
    }
}

std::string network_prefix(PortKind kind) { return kind == PortKind::tcp ? "tcp:" : "rfc2217:"; }

// The value that stands for `config`.
std::string text_of(const PortConfig &config)
{
    switch (config.kind) {
    case PortKind::none: return "none";
    case PortKind::loop: return "loop";
    case PortKind::device: return config.path;
    case PortKind::tcp:
    case PortKind::rfc2217: {
        // Brackets for an IPv6 address, and for any host that would read as the start of one.
        bool bracketed = config.host.find(':') != std::string::npos || config.host.starts_with('[');
        std::string host = bracketed ? "[" + config.host + "]" : config.host;
        return network_prefix(config.kind) + host + ":" + std::to_string(config.port);
    }
    }
    return {};
}

void check_value(const std::string &value)
{
    Result<PortConfig> parsed = parse_port_config(value);
    if (!parsed.ok()) {
        FUZZ_CHECK(!parsed.error().empty());
        return;
    }
    const PortConfig &config = parsed.value();
    switch (config.kind) {
    case PortKind::device: FUZZ_CHECK(config.path == value && !value.empty()); break;
    case PortKind::tcp:
    case PortKind::rfc2217:
        FUZZ_CHECK(value.starts_with(network_prefix(config.kind)));
        FUZZ_CHECK(!config.host.empty() && config.port != 0);
        FUZZ_CHECK(value.ends_with(std::to_string(config.port)));  // leading zeros aside
        FUZZ_CHECK(value.find(config.host) != std::string::npos);
        break;
    case PortKind::none:
    case PortKind::loop: FUZZ_CHECK(value == text_of(config)); break;
    }
    Result<PortConfig> again = parse_port_config(text_of(config));
    FUZZ_CHECK(again.ok() && again.value() == config);
}

bool named_by(const PortValues &values, const std::string &path)
{
    return std::find(values.begin(), values.end(), path) != values.end();
}

void check_choices(const PortValues &values, const std::vector<std::string> &onboard)
{
    int finder_calls = 0;
    auto choices = choose_ports(values, [&] {
        ++finder_calls;
        return onboard;
    });
    std::vector<std::string> free_uarts;
    for (const std::string &path : onboard) {
        if (!named_by(values, path))
            free_uarts.push_back(path);
    }
    size_t next_free = 0;
    bool any_unset = false;
    for (int index = 0; index < com_port_count; ++index) {
        const PortChoice &choice = choices[index];
        const std::string name = "COM" + std::to_string(index + 1);
        FUZZ_CHECK(choice.name == name && choice.label.starts_with(name));
        if (values[index]) {
            Result<PortConfig> expected = parse_port_config(*values[index]);
            FUZZ_CHECK(choice.label == name + "=" + *values[index]);
            FUZZ_CHECK(choice.config.ok() == expected.ok());
            FUZZ_CHECK(!expected.ok() || choice.config.value() == expected.value());
            continue;
        }
        any_unset = true;
        FUZZ_CHECK(choice.config.ok());
        PortConfig wanted =
            next_free < free_uarts.size() ? device_port(free_uarts[next_free++]) : PortConfig{};
        FUZZ_CHECK(choice.config.value() == wanted);
    }
    FUZZ_CHECK(finder_calls == (any_unset ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> fields = split(input, '\0');
    PortValues values;
    for (int index = 0; index < com_port_count && index < static_cast<int>(fields.size());
         ++index) {
        if (fields[index].starts_with(unset_marker))
            continue;
        values[index] = fields[index];
        check_value(fields[index]);
    }
    std::vector<std::string> onboard;
    if (fields.size() > com_port_count)
        onboard = split(fields[com_port_count], '\n');
    check_choices(values, onboard);
    return 0;
}
