/*
 * Turns a port table and the probe's candidates into lines of text for the user.
 * describe_port_states goes through the ports in table order: one that is unset, invalid or set to
 * none keeps its text from describe_port_table, the others get the news of a line in use, and a
 * device also gets its state. device_state stops at the first obstacle: the path cannot be looked
 * up, the device may not be taken, or someone holds it.
 */
#include "platform/host/lines/port_states.h"

#include <cerrno>

#include <sys/stat.h>

#include "platform/host/lines/line_check.h"
#include "platform/host/lines/serial_lines.h"
#include "platform/host/process/translate.h"
#include "platform/posix/outside_text.h"
#include "platform/posix/result.h"

namespace pc::host {
namespace {

namespace message {
constexpr const char *free_now = N_("free now");
constexpr const char *missing = N_("missing (%s)");
constexpr const char *not_checked = N_("cannot be checked (%s)");
constexpr const char *not_usable = N_("not usable: %s");
constexpr const char *in_use = N_("in use: %s");
constexpr const char *no_candidates = N_("none: the host shows no serial port");
}  // namespace message

// Whether the device at `path` can be had now, as far as the opener's checks tell before an
// open; the tables of /proc and /sys are read under `root`.
std::string device_state(const std::string &path, const std::filesystem::path &root, pid_t self)
{
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) {
        // Saved at once, since a later call may overwrite errno. ENOENT and ENOTDIR show that
        // nothing is at the path; another error, such as EACCES on a folder, leaves that open and
        // is worded differently.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return tr(message::missing, errno_text(error));
        return tr(message::not_checked, errno_text(error));
    }
    if (const std::optional<std::string> refusal = why_not_taken(node, root, self))
        return tr(message::not_usable, *refusal);
    if (const std::optional<std::string> holder = who_holds(node, root, self))
        return tr(message::in_use, *holder);
    return tr(message::free_now);
}

// The order of the tests matters: value() is read only after ok() has held, and a false result is
// what lets the caller read value() unchecked.
bool described_by_the_table(const PortChoice &choice)
{
    return choice.source == PortSource::none || !choice.config.ok() ||
           choice.config.value().kind == PortKind::none;
}

}  // namespace

std::vector<std::string> describe_port_states(const PortTable &table,
                                              const std::filesystem::path &root, pid_t self)
{
    const std::vector<std::string> plain = describe_port_table(table);
    std::vector<std::string> lines;
    // The plain lines are picked by the port's index, so describe_port_table must give port i's
    // text as line i.
    for (size_t index = 0; index < table.ports.size(); ++index) {
        const PortChoice &choice = table.ports[index];
        if (described_by_the_table(choice)) {
            lines.push_back(posix::shown_safely(plain[index]));
            continue;
        }
        std::string line = line_in_use_news(choice);
        if (choice.config.value().kind == PortKind::device)
            line += "; " + device_state(choice.config.value().path, root, self);
        lines.push_back(line);
    }
    for (const std::string &problem : table.problems)
        lines.push_back(posix::shown_safely(problem));
    return lines;
}

std::vector<std::string> describe_probe_candidates(const std::vector<ProbeCandidate> &candidates)
{
    std::vector<std::string> lines;
    for (const ProbeCandidate &candidate : candidates)
        lines.push_back(posix::shown_safely(candidate.port.path) + " (" +
                        candidate.port.description +
                        "): " + candidate.passed_over.value_or(tr(message::free_now)));
    if (lines.empty())
        lines.push_back(tr(message::no_candidates));
    return lines;
}

}  // namespace pc::host
