/*
 * Decides what stands behind each COM port and puts the result into words. Values come from
 * environment variables, then from port files, then from a probe for serial ports; the first
 * source that has something for a port settles it, even when its value is unusable. File text is
 * cut into lines that each carry their "PATH:LINE", and this origin follows a value into the table
 * and its messages. Problems are gathered as text beside the values, so one bad line or file does
 * not stop the others from being read. The same value syntax serves variables and files, and can
 * be written back from a parsed configuration.
 */
#include "platform/host/lines/port_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/process/translate.h"
#include "platform/posix/fd.h"
#include "platform/posix/outside_text.h"
#include "platform/posix/system_call.h"
#include "platform/posix/text_file.h"

namespace pc::host {
namespace {

// Used both to read a value and to write one, so the two directions agree.
constexpr std::string_view tcp_prefix = "tcp:";
constexpr std::string_view rfc2217_prefix = "rfc2217:";

// What is wrong with a value, in English; tr() gives them in the user's language.
namespace message {
constexpr const char *empty =
    N_("empty (a device path, tcp:HOST:PORT, rfc2217:HOST:PORT, loop or none)");
constexpr const char *no_port = N_("no port (HOST:PORT)");
constexpr const char *no_host = N_("no host (HOST:PORT)");
constexpr const char *bad_port = N_("bad port %s (1 to 65535)");
constexpr const char *unclosed_bracket = N_("no ] after the IPv6 address");
constexpr const char *bare_ipv6 = N_("an IPv6 address goes in brackets ([ADDRESS]:PORT)");
// A port file's lines.
constexpr const char *not_an_assignment = N_("not a NAME=VALUE line");
// The names are spelled out in the text, so a change to the accepted names has to be made here as
// well.
constexpr const char *unknown_name = N_("unknown name %s (COM1 to COM4, trace)");
constexpr const char *given_again = N_("%s given again; first given at %s");
constexpr const char *long_line = N_("a line longer than 4 KiB, not taken: %s...");
// A port file that cannot be taken.
constexpr const char *cannot_read = N_("cannot be read (%s)");
constexpr const char *not_regular = N_("not read: %s, not a regular file");
constexpr const char *too_long = N_("the file goes on past 64 KiB here; none of it is taken");
constexpr const char *a_folder = N_("a folder");
constexpr const char *a_fifo = N_("a FIFO");
constexpr const char *a_device = N_("a device");
constexpr const char *a_socket = N_("a socket");
// The port table in words.
constexpr const char *nothing_found = N_("not set, and no free serial port found");
constexpr const char *not_usable = N_("not usable: %s");
constexpr const char *from_variable = N_("from the variable %s");
constexpr const char *from_file = N_("from %s");
constexpr const char *found = N_("found (%s)");
}  // namespace message

constexpr std::string_view trace_key = "trace";
// Relative to the user's configuration folder; the system's file below is an absolute path.
constexpr std::string_view port_file_name = "serial-tools/ports";
constexpr std::string_view system_port_file = "/etc/serial-tools/ports";
constexpr size_t most_file_bytes = 64 * 1024;
// Counts the line as it stands in the file, blanks at its ends included: 4096 bytes are taken,
// 4097 are not.
constexpr size_t most_line_bytes = 4 * 1024;
constexpr size_t shown_line_bytes = 60;  // of a line too long, in its message

// Text of a file, as a message shows it: controls escaped, a long one cut.
std::string shown_cut(std::string_view text)
{
    // The cut comes before the escaping, so the limit counts bytes of the file; the text shown may
    // be longer once controls are escaped.
    return posix::shown_safely(text.substr(0, shown_line_bytes));
}

// A std::string takes this overload and is passed on as it is, while a message constant takes the
// next one and is translated. Text already in the user's language therefore must not arrive as a
// const char *.
Failure bad(std::string_view reason) { return Failure{std::string(reason)}; }
Failure bad(const char *reason) { return Failure{tr(reason)}; }

Result<uint16_t> parse_tcp_port(std::string_view text)
{
    if (text.empty())
        return bad(message::no_port);
    // Wider than the result, so that 65536 is read as a number and then refused by range instead
    // of wrapping to 0. Text such as "+23" or "23x" is refused by the conversion or by its rest.
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
        return bad(tr(message::bad_port, text));
    return static_cast<uint16_t>(value);
}

// Both parts point into the address they were cut from and are valid only as long as it is.
struct HostAndPort {
    std::string_view host;
    std::string_view port;
};

// HOST:PORT or [IPV6]:PORT.
Result<HostAndPort> split_address(std::string_view address)
{
    if (address.starts_with('[')) {
        const size_t close = address.find(']');
        if (close == std::string_view::npos)
            return bad(message::unclosed_bracket);
        // Covers "[::1]" with nothing after it as well as "[::1]23"; the size is tested before the
        // character is read.
        if (close + 1 >= address.size() || address[close + 1] != ':')
            return bad(message::no_port);
        // For "[::1]:23" the bracket closes at 4, which gives the host "::1" and the port "23".
        return HostAndPort{address.substr(1, close - 1), address.substr(close + 2)};
    }
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return bad(message::no_port);
    const std::string_view host = address.substr(0, colon);
    // The last colon was taken as the separator, so another one left in the host means an address
    // without brackets: "::1:23" would otherwise be read as host "::1" by guesswork.
    if (host.find(':') != std::string_view::npos)
        return bad(message::bare_ipv6);
    return HostAndPort{host, address.substr(colon + 1)};
}

Result<PortConfig> parse_network(PortKind kind, std::string_view address)
{
    Result<HostAndPort> parts = split_address(address);
    if (!parts.ok())
        return Failure{parts.error()};
    // split_address() lets an empty host or port through. The host is checked first, so ":" alone
    // is reported as having no host.
    if (parts.value().host.empty())
        return bad(message::no_host);
    Result<uint16_t> port = parse_tcp_port(parts.value().port);
    if (!port.ok())
        return Failure{port.error()};
    return network_port(kind, std::string(parts.value().host), port.value());
}

// The index counts from 0, the name from 1: index 0 is COM1.
std::string port_name(int index) { return "COM" + std::to_string(index + 1); }

std::string_view trimmed(std::string_view text)
{
    // The carriage return is among them so that lines ending in CR LF read the same as others.
    constexpr std::string_view blanks = " \t\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// COM1 to COM4: the index; anything else: none.
std::optional<int> port_index(std::string_view key)
{
    // The match is exact and case counts: "com1" is no port.
    for (int index = 0; index < com_port_count; ++index) {
        if (key == port_name(index))
            return index;
    }
    return std::nullopt;
}

// The first line that gave each port (and the trace), against which a repeat is reported.
using FirstOrigins = std::array<std::string, com_port_count + 1>;

// A name given again: the port is not taken, the last line given holds the reason, and each
// line given before it (after the first) is reported as a problem of its own.
void take_repeat(PortFile &file, std::optional<PortFileValue> &slot, PortFileValue value,
                 std::string_view key, const std::string &first)
{
    if (!slot->problem.empty())
        file.problems.push_back(slot->origin + ": " + slot->problem);
    value.problem = tr(message::given_again, key, first);
    slot = std::move(value);
}

// One NAME=VALUE line into `file`; a line that names no port (nor the trace) is a problem.
void take_file_line(PortFile &file, FirstOrigins &firsts, std::string_view line,
                    const std::string &origin)
{
    // The first '=' separates, so a value may hold further ones.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        file.problems.push_back(origin + ": " + tr(message::not_an_assignment));
        return;
    }
    const std::string_view key = trimmed(line.substr(0, equals));
    // An empty value is kept here; for a port, parse_port_config() refuses it later with its own
    // message.
    PortFileValue value{std::string(trimmed(line.substr(equals + 1))), origin, {}};
    std::optional<PortFileValue> *slot = nullptr;
    // The trace uses the extra last entry of `firsts`, after those of the ports.
    size_t which = com_port_count;
    if (const std::optional<int> index = port_index(key))
        slot = &file.ports[static_cast<size_t>(which = static_cast<size_t>(*index))];
    else if (key == trace_key)
        slot = &file.trace;
    if (!slot) {
        file.problems.push_back(origin + ": " + tr(message::unknown_name, shown_cut(key)));
        return;
    }
    // `firsts` is left alone for a repeat, so that later messages still point to the first line.
    if (*slot)
        return take_repeat(file, *slot, std::move(value), key, firsts[which]);
    firsts[which] = origin;
    *slot = std::move(value);
}

// For a mode already known not to be a regular file; whatever is no folder, FIFO or socket counts
// as a device. The result is an English message constant that the caller passes through tr().
const char *kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return message::a_folder;
    if (S_ISFIFO(mode))
        return message::a_fifo;
    if (S_ISSOCK(mode))
        return message::a_socket;
    return message::a_device;
}

// "PATH:LINE": the line of `text` that holds its byte at `offset`.
std::string origin_of_byte(const std::string &shown_path, std::string_view text, size_t offset)
{
    const auto lines = std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n');
    return shown_path + ":" + std::to_string(lines + 1);
}

// At most one byte past the limit, so that a file too long is told, and never held whole.
Result<std::string> read_bounded(int fd, const std::string &shown_path)
{
    std::optional<std::string> text = posix::read_up_to(fd, most_file_bytes);
    if (!text)
        return Failure{shown_path + ": " + tr(message::cannot_read, errno_text(errno))};
    // A file of exactly 65536 bytes is taken. With one more byte, the message points to the line
    // that holds it.
    if (text->size() > most_file_bytes)
        return Failure{origin_of_byte(shown_path, *text, most_file_bytes) + ": " +
                       tr(message::too_long)};
    return std::move(*text);
}

// The device a value names, through its links (/dev/serial/by-id/... is /dev/ttyUSB0).
std::string device_behind(const std::string &value)
{
    // Values such as "loop" or "tcp:HOST:PORT" are no paths and stay as they are; resolving them
    // would read them as names in the current folder.
    if (!value.starts_with('/'))
        return value;
    std::error_code error;
    // The weak form also accepts a path whose last parts do not exist, so an adapter that is
    // unplugged can still be compared.
    const std::filesystem::path device = std::filesystem::weakly_canonical(value, error);
    return error ? value : device.string();
}

// Looks at the variables and file lines of all ports, even a file line that a variable overrides
// or one marked with a problem. A device the user has named anywhere is thus not handed to another
// port by the probe.
bool named_elsewhere(const std::string &path, const PortValues &values, const PortFile &file)
{
    return std::any_of(values.begin(), values.end(),
                       [&](const std::optional<std::string> &value) {
                           return value && names_same_device(*value, path);
                       }) ||
           std::any_of(file.ports.begin(), file.ports.end(),
                       [&](const std::optional<PortFileValue> &value) {
                           return value && names_same_device(value->value, path);
                       });
}

// A value that does not parse is kept in the choice as a failed `config`, with the label still
// showing what was given.
PortChoice choice_from_variable(int index, const std::string &value)
{
    const std::string name = port_name(index);
    return PortChoice{name, name + "=" + value, PortSource::variable, {}, parse_port_config(value)};
}

PortChoice choice_from_file(int index, const PortFileValue &value)
{
    const std::string name = port_name(index);
    PortChoice choice{name, name + "=" + value.value, PortSource::file, value.origin, PortConfig{}};
    // A problem found while reading the file, such as a repeated name, takes the place of parsing:
    // the value itself may be well formed and still must not be used.
    choice.config = value.problem.empty() ? parse_port_config(value.value) : bad(value.problem);
    return choice;
}

PortChoice choice_from_probe(int index, const FoundPort &found)
{
    const std::string name = port_name(index);
    // The path goes straight into a device configuration, without the value syntax. `origin` holds
    // the probe's description here, where a file's choice has "PATH:LINE".
    return PortChoice{name, name + "=" + found.path, PortSource::probe, found.description,
                      device_port(found.path)};
}

std::string source_text(const PortChoice &choice)
{
    switch (choice.source) {
    case PortSource::variable: return tr(message::from_variable, choice.name);
    case PortSource::file: return tr(message::from_file, choice.origin);
    case PortSource::probe: return tr(message::found, choice.origin);
    case PortSource::none: break;
    }
    return tr(message::nothing_found);
}

}  // namespace

bool names_same_device(const std::string &value, const std::string &path)
{
    // Equal text is settled without touching the file system. Otherwise the paths are compared
    // after their links, not by device number, so two separate nodes for one device count as
    // different.
    return value == path || device_behind(value) == device_behind(path);
}

PortConfig device_port(std::string path)
{
    PortConfig config;
    config.kind = PortKind::device;
    config.path = std::move(path);
    return config;
}

PortConfig loop_port()
{
    PortConfig config;
    config.kind = PortKind::loop;
    return config;
}

// `kind` should be one of the two network kinds, since port_value_text() writes the host and port
// for those alone. The port is expected to be in range already.
PortConfig network_port(PortKind kind, std::string host, uint16_t port)
{
    PortConfig config;
    config.kind = kind;
    config.host = std::move(host);
    config.port = port;
    return config;
}

Result<PortConfig> parse_port_config(std::string_view value)
{
    // A variable set to nothing is thus an error, and not the same as "none" or as a variable that
    // is not set.
    if (value.empty())
        return bad(message::empty);
    if (value == "none")
        return PortConfig{};
    if (value == "loop")
        return loop_port();
    if (value.starts_with(tcp_prefix))
        return parse_network(PortKind::tcp, value.substr(tcp_prefix.size()));
    if (value.starts_with(rfc2217_prefix))
        return parse_network(PortKind::rfc2217, value.substr(rfc2217_prefix.size()));
    // Whatever matched nothing above is taken as a path, without a look at whether it exists. A
    // misspelt "lop" becomes a device of that name and fails only when it is used.
    return device_port(std::string(value));
}

// The reverse of parse_port_config(): host "::1" and port 23 over tcp give "tcp:[::1]:23", which
// splits into the same parts again.
std::string port_value_text(const PortConfig &config)
{
    switch (config.kind) {
    case PortKind::none: return "none";
    case PortKind::loop: return "loop";
    case PortKind::device: return config.path;
    case PortKind::tcp:
    case PortKind::rfc2217: {
        // Brackets for an IPv6 address, and for any host that would read as the start of one.
        const bool bracketed =
            config.host.find(':') != std::string::npos || config.host.starts_with('[');
        const std::string host = bracketed ? "[" + config.host + "]" : config.host;
        const std::string_view prefix = config.kind == PortKind::tcp ? tcp_prefix : rfc2217_prefix;
        return std::string(prefix) + host + ":" + std::to_string(config.port);
    }
    }
    return {};
}

PortValues port_values_from_environment()
{
    PortValues values;
    for (int index = 0; index < com_port_count; ++index) {
        // A variable that is set but empty still counts as given; only an absent one leaves the
        // port to the files and the probe. The text is copied, so later changes to the environment
        // do not reach it.
        if (const char *value = std::getenv(port_name(index).c_str()))
            values[index] = value;
    }
    return values;
}

// Problems are kept in the order of the lines, except that a repeated name's last problem stays
// with its port. The path is escaped once, as it becomes part of each origin.
PortFile parse_port_file(std::string_view text, const std::string &path)
{
    PortFile file;
    FirstOrigins firsts;
    const std::string shown_path = posix::shown_safely(path);
    int number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view whole = text.substr(0, end);
        const std::string_view line = trimmed(whole);
        // A last line without a newline leaves an empty rest, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Blank lines and comments are counted too, so the number matches what an editor shows.
        const std::string origin = shown_path + ":" + std::to_string(++number);
        // The length is tested before anything else, so even a comment that is too long is
        // reported. A '#' starts a comment only at the head of a line: in "COM1=loop # test" it
        // belongs to the value.
        if (whole.size() > most_line_bytes)
            file.problems.push_back(origin + ": " + tr(message::long_line, shown_cut(line)));
        else if (!line.empty() && !line.starts_with('#'))
            take_file_line(file, firsts, line, origin);
    }
    return file;
}

// Has three outcomes: the text, an empty optional when there is no such file, and a failure that
// names the path for anything else.
Result<std::optional<std::string>> read_port_file(const std::string &path)
{
    const std::string shown_path = posix::shown_safely(path);
    struct stat about {};
    if (::stat(path.c_str(), &about) != 0) {
        // Having no port file is ordinary and no problem; a file that exists but cannot be reached
        // is reported.
        if (errno == ENOENT)
            return std::optional<std::string>();
        return Failure{shown_path + ": " + tr(message::cannot_read, errno_text(errno))};
    }
    // Checked before the open because opening can itself have an effect: a FIFO may block, and a
    // device may react.
    if (!S_ISREG(about.st_mode))
        return Failure{shown_path + ": " + tr(message::not_regular, tr(kind_of(about.st_mode)))};
    // Should the path lead to something else by now, O_NONBLOCK keeps a FIFO from waiting for a
    // writer and O_NOCTTY keeps a terminal from becoming the program's own.
    Fd file(posix::retry_on_eintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!file.valid())
        return Failure{shown_path + ": " + tr(message::cannot_read, errno_text(errno))};
    // The path may have changed between stat and open, so the type is asked again of the
    // descriptor that will be read.
    if (::fstat(file.get(), &about) != 0 || !S_ISREG(about.st_mode))
        return Failure{shown_path + ": " + tr(message::not_regular, tr(kind_of(about.st_mode)))};
    Result<std::string> text = read_bounded(file.get(), shown_path);
    if (!text.ok())
        return Failure{text.error()};
    return std::optional<std::string>(std::move(text.value()));
}

PortFile read_port_files(const std::vector<std::string> &paths)
{
    PortFile merged;
    // The paths come with the strongest first and are read from the last to the first, so a
    // stronger file overwrites port by port. If the user's file gives COM1 and the system's gives
    // COM1 and COM2, COM1 comes from the user's and COM2 from the system's.
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
        const Result<std::optional<std::string>> text = read_port_file(*path);
        if (!text.ok()) {
            // Inserted at the front because the files are read backwards; the list ends up in the
            // order of `paths`.
            merged.problems.insert(merged.problems.begin(), text.error());
            continue;
        }
        if (!text.value())
            continue;
        PortFile file = parse_port_file(*text.value(), *path);
        for (int index = 0; index < com_port_count; ++index) {
            // A line with a problem overwrites as well, so a repeated name in a stronger file is
            // not hidden by a good line in a weaker one.
            if (file.ports[index])
                merged.ports[index] = std::move(file.ports[index]);
        }
        if (file.trace)
            merged.trace = std::move(file.trace);
        merged.problems.insert(merged.problems.begin(), file.problems.begin(), file.problems.end());
    }
    return merged;
}

// A variable with text in it wins, even when the file's trace line has a problem. An empty
// variable counts as not set and leaves the choice to the file; no trace at all is an empty
// optional, not a failure.
Result<std::optional<std::string>> trace_file(const PortTable &table, const char *variable)
{
    if (variable && *variable)
        return std::optional<std::string>(variable);
    if (!table.trace || table.trace->value.empty())
        return std::optional<std::string>();
    if (!table.trace->problem.empty())
        return Failure{table.trace->origin + ": " + table.trace->problem};
    return std::optional<std::string>(table.trace->value);
}

std::vector<std::string> port_file_paths()
{
    std::vector<std::string> paths;
    const char *config_home = std::getenv("XDG_CONFIG_HOME");
    const char *home = std::getenv("HOME");
    // At most one file of the user's is listed; HOME is used when XDG_CONFIG_HOME is unset or
    // empty.
    if (config_home && *config_home)
        paths.push_back(std::string(config_home) + "/" + std::string(port_file_name));
    else if (home && *home)
        paths.push_back(std::string(home) + "/.config/" + std::string(port_file_name));
    // Last, since read_port_files() lets earlier paths win.
    paths.emplace_back(system_port_file);
    return paths;
}

// If a variable gives COM2 as /dev/ttyS0 and the probe finds /dev/ttyS0 and /dev/ttyUSB0, the
// first is dropped as named already. COM1 then gets /dev/ttyUSB0, and COM3 and COM4 stay empty.
PortTable choose_ports(const PortValues &values, const PortFile &file, const PortFinder &find)
{
    PortTable table;
    table.trace = file.trace;
    table.problems = file.problems;
    std::vector<FoundPort> found;
    bool probed = false;
    size_t next_found = 0;
    for (int index = 0; index < com_port_count; ++index) {
        PortChoice &choice = table.ports[index];
        // Tests that a value is there, not that it is good: a bad variable does not fall through
        // to the file or the probe.
        if (values[index]) {
            choice = choice_from_variable(index, *values[index]);
            continue;
        }
        if (file.ports[index]) {
            choice = choice_from_file(index, *file.ports[index]);
            continue;
        }
        // `find` runs at most once, and not at all when variables and files settle all the ports.
        if (!probed) {
            found = find();
            std::erase_if(found, [&](const FoundPort &port) {
                return named_elsewhere(port.path, values, file);
            });
            probed = true;
        }
        // A port that nothing is found for keeps this bare name as its label, without "=VALUE".
        choice.name = choice.label = port_name(index);
        if (next_found < found.size())
            choice = choice_from_probe(index, found[next_found++]);
    }
    return table;
}

PortTable read_port_table()
{
    // Only handed over here; choose_ports() calls it if a port is left to fill.
    const PortFinder probe = [] { return probe_serial_ports("/", ::getpid()); };
    PortTable table =
        choose_ports(port_values_from_environment(), read_port_files(port_file_paths()), probe);
    // Filled in whether or not the probe ran.
    table.consoles_passed_over = kernel_console_ports("/");
    return table;
}

std::vector<std::string> describe_port_table(const PortTable &table)
{
    std::vector<std::string> lines;
    for (const PortChoice &choice : table.ports) {
        std::string line = choice.name + ": ";
        // Must come before the label is cut below: the label is then just "COM2", and taking it
        // from position 5 would throw.
        if (choice.source == PortSource::none) {
            lines.push_back(line + tr(message::nothing_found));
            continue;
        }
        // A value that did not parse has no configuration to write back, so it is shown as given:
        // the label "COM2=tcp:host" without its first five characters is "tcp:host".
        line += choice.config.ok() ? port_value_text(choice.config.value())
                                   : choice.label.substr(choice.name.size() + 1);
        line += ", " + source_text(choice);
        if (!choice.config.ok())
            line += "; " + tr(message::not_usable, choice.config.error());
        lines.push_back(line);
    }
    return lines;
}

// Reads the environment and the files anew, and probes if a port is left over, so each call
// describes the state of that moment.
std::vector<std::string> describe_port_table() { return describe_port_table(read_port_table()); }

}  // namespace pc::host
