// The port configuration under any values of COM1 to COM4 and any port file: a value that
// parses gives a configuration that reads back the same from its own text, and choose_ports
// gives each port its variable's value, else the file's, else the next port found that neither
// names.
//
// Input: up to six fields separated by zero bytes: COM1 to COM4 (a field starting with 0x01
// is an unset variable), the ports found, separated by newlines, and a port file's text.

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
using pc::Result;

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
    case PortKind::loop: FUZZ_CHECK(value == port_value_text(config)); break;
    }
    Result<PortConfig> again = parse_port_config(port_value_text(config));
    FUZZ_CHECK(again.ok() && again.value() == config);
}

// A found port that a variable or the file names (itself or through links) is passed over.
bool named_by(const PortValues &values, const PortFile &file, const std::string &path)
{
    return std::any_of(
               values.begin(), values.end(),
               [&](const auto &value) { return value && names_same_device(*value, path); }) ||
           std::any_of(file.ports.begin(), file.ports.end(), [&](const auto &value) {
               return value && names_same_device(value->value, path);
           });
}

void check_file(const PortFile &file)
{
    for (const std::optional<PortFileValue> &value : file.ports)
        FUZZ_CHECK(!value || value->origin.starts_with("ports:"));
    for (const std::string &problem : file.problems)
        FUZZ_CHECK(problem.starts_with("ports:") && problem.size() > 6);
}

void check_choices(const PortValues &values, const PortFile &file,
                   const std::vector<std::string> &found_paths)
{
    std::vector<FoundPort> found;
    for (const std::string &path : found_paths)
        found.push_back(FoundPort{path, "found"});
    int finder_calls = 0;
    const PortTable table = choose_ports(values, file, [&] {
        ++finder_calls;
        return found;
    });
    const auto &choices = table.ports;
    std::vector<std::string> free_uarts;
    for (const std::string &path : found_paths) {
        if (!named_by(values, file, path))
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
        if (file.ports[index]) {
            FUZZ_CHECK(choice.source == PortSource::file &&
                       choice.label == name + "=" + file.ports[index]->value);
            FUZZ_CHECK(file.ports[index]->problem.empty() || !choice.config.ok());
            continue;
        }
        any_unset = true;
        FUZZ_CHECK(choice.config.ok());
        PortConfig wanted =
            next_free < free_uarts.size() ? device_port(free_uarts[next_free++]) : PortConfig{};
        FUZZ_CHECK(choice.config.value() == wanted);
    }
    FUZZ_CHECK(finder_calls == (any_unset ? 1 : 0));
    FUZZ_CHECK(describe_port_table(table).size() == com_port_count);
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
    std::vector<std::string> found;
    if (fields.size() > com_port_count)
        found = split(fields[com_port_count], '\n');
    PortFile file;
    if (fields.size() > com_port_count + 1)
        file = parse_port_file(fields[com_port_count + 1], "ports");
    check_file(file);
    check_choices(values, file, found);
    return 0;
}
