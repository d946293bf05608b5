/*
 * Finds the host's serial ports by reading sysfs and /dev below a given root, and says for each
 * one what it is and why it may be passed over. On-board UARTs and USB adapters are gathered
 * separately, joined into one fixed order, and then checked one by one against the consoles and
 * holders of lines. That order carries through to the results, so a change in sorting changes
 * which port a caller meets first. No state is kept between calls: each call reads the tree again,
 * and a port that comes or goes in between shows up in the next answer.
 */
#include "platform/host/lines/port_probe.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <system_error>
#include <tuple>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/host/lines/line_check.h"
#include "platform/host/lines/line_users.h"
#include "platform/posix/outside_text.h"
#include "platform/posix/text_file.h"

namespace pc::host {
namespace {

namespace fs = std::filesystem;

constexpr int onboard_scan_limit = 32;  // ttyS0 to ttyS31
// Counts the starting folder too, so at most three parents are looked at. For a ttyUSB port the
// walk is typically the port's folder, the USB interface, then the USB device, found at the third
// look.
constexpr int usb_device_depth = 4;     // from a tty's device up to the USB device that has it
constexpr std::array<std::string_view, 2> adapter_prefixes{"ttyUSB", "ttyACM"};

// The serial core's UART types (PORT_8250 = 1, ...) that a person recognises.
constexpr std::array<std::string_view, 13> uart_type_names{
    "",        "8250",  "16450",    "16550",  "16550A", "Cirrus", "16650",
    "16650V2", "16750", "Startech", "16C950", "16654",  "16850"};

// The parts joined to root must stay relative: path's operator/ drops the left side when the right
// one is absolute, and the lookup would then leave the given tree.
fs::path tty_class(const fs::path &root) { return root / "sys/class/tty"; }

// A file that cannot be read and an empty first line both give an empty string, so callers treat
// the two alike.
std::string first_line(const fs::path &file)
{
    const std::optional<std::string> text = posix::read_file(file);
    return text ? std::string(posix::first_line_of(*text)) : std::string();
}

// Reads the digits at the start of the line; from_chars skips no leading blanks and leaves value
// as it was when it finds no number.
bool read_number(const fs::path &file, int &value)
{
    const std::string text = first_line(file);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end != text.data();
}

// The device number from /sys/class/tty/NAME/dev ("188:0").
std::optional<dev_t> device_number(const fs::path &root, const std::string &name)
{
    unsigned major_number = 0;
    unsigned minor_number = 0;
    const std::string text = first_line(tty_class(root) / name / "dev");
    const char *end = text.data() + text.size();
    const auto major_end = std::from_chars(text.data(), end, major_number);
    // The test against end must come before the dereference: for "188" the parse stops at the end
    // of the text, and there is no character to compare with the colon.
    if (major_end.ec != std::errc{} || major_end.ptr == end || *major_end.ptr != ':')
        return std::nullopt;
    const auto minor_end = std::from_chars(major_end.ptr + 1, end, minor_number);
    if (minor_end.ec != std::errc{} || minor_end.ptr == major_end.ptr + 1)
        return std::nullopt;
    return makedev(major_number, minor_number);
}

// The USB device folder above a tty's device (the one with idVendor), inside the tree.
std::optional<fs::path> usb_device_folder(const fs::path &root, const std::string &name)
{
    std::error_code error;
    fs::path folder = fs::canonical(tty_class(root) / name / "device", error);
    const fs::path top = fs::weakly_canonical(root / "sys", error);
    for (int level = 0; !error && level < usb_device_depth; ++level) {
        if (fs::exists(folder / "idVendor"))
            return folder;
        // Stops at the top of the sysfs tree, so a tty that hangs from no USB device is not
        // searched for above it.
        if (folder == top || !folder.has_parent_path())
            break;
        folder = folder.parent_path();
    }
    return std::nullopt;
}

std::string uart_description(int type)
{
    // The table has 13 entries, so types 1 to 12 get a name and the rest a number: 4 gives "16550A
    // UART", 13 gives "UART type 13". Callers filter out type 0 beforehand.
    if (type > 0 && type < static_cast<int>(uart_type_names.size()))
        return std::string(uart_type_names[type]) + " UART";
    return "UART type " + std::to_string(type);
}

std::string adapter_description(const fs::path &root, const std::string &name)
{
    const std::optional<fs::path> usb = usb_device_folder(root, name);
    std::string product = usb ? posix::shown_safely(first_line(*usb / "product")) : std::string();
    const std::string serial =
        usb ? posix::shown_safely(first_line(*usb / "serial")) : std::string();
    // An adapter that reports no product name is described by its driver instead, as in "USB
    // serial adapter, driver ftdi_sio"; a serial number, if there is one, is appended in either
    // case.
    if (product.empty()) {
        const std::optional<SerialDeviceKind> kind = serial_device_kind(root, name);
        product = "USB serial adapter";
        if (kind && !kind->driver.empty())
            product += ", driver " + kind->driver;
    }
    return serial.empty() ? product : product + ", serial " + serial;
}

// The name under which /dev/serial/FOLDER lists the tty `name`, if it does.
std::string listed_name(const fs::path &root, const std::string &folder, const std::string &name)
{
    std::error_code error;
    std::string found;
    for (const fs::directory_entry &link :
         fs::directory_iterator(root / "dev/serial" / folder, error)) {
        std::error_code link_error;
        const fs::path target = fs::read_symlink(link.path(), link_error);
        const std::string link_name = link.path().filename().string();
        // Only the last part of the link's target is compared, so "../../ttyUSB0" matches ttyUSB0.
        // Several links may lead to one tty; keeping the smallest name makes the result
        // independent of the order in which the directory is read.
        if (!link_error && target.filename() == name && (found.empty() || link_name < found))
            found = link_name;
    }
    return found;
}

struct Candidate {
    std::string name;
    std::string description;
};

std::vector<Candidate> onboard_uarts(const fs::path &root)
{
    std::vector<Candidate> found;
    for (int index = 0; index < onboard_scan_limit; ++index) {
        const std::string name = "ttyS" + std::to_string(index);
        int type = 0;
        // The kernel can register ttyS entries with no hardware behind them, and these report type
        // 0. A gap does not end the scan, since a later number may still be a real UART.
        if (read_number(tty_class(root) / name / "type", type) && type != 0)
            found.push_back(Candidate{name, uart_description(type)});
    }
    return found;
}

bool is_adapter_name(const std::string &name)
{
    return std::any_of(adapter_prefixes.begin(), adapter_prefixes.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Ordered as a person finds them again: by the physical place (by-path), else by the adapter's
// own identity (by-id), else by the kernel's name.
std::vector<Candidate> usb_adapters(const fs::path &root)
{
    using Key = std::tuple<int, std::string, std::string>;
    // The key's first number ranks the kind of name: 0 for by-path, 1 for by-id, 2 for neither. A
    // ttyUSB1 with a by-path link therefore sorts before a ttyUSB0 that has only a by-id link. The
    // tty name comes last and settles ties.
    std::vector<std::pair<Key, std::string>> listed;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(tty_class(root), error)) {
        const std::string name = entry.path().filename().string();
        if (!is_adapter_name(name))
            continue;
        Key key{2, name, name};
        if (std::string by_path = listed_name(root, "by-path", name); !by_path.empty())
            key = Key{0, by_path, name};
        else if (std::string by_id = listed_name(root, "by-id", name); !by_id.empty())
            key = Key{1, by_id, name};
        listed.emplace_back(key, name);
    }
    std::sort(listed.begin(), listed.end());
    std::vector<Candidate> found;
    for (const auto &[key, name] : listed)
        found.push_back(Candidate{name, adapter_description(root, name)});
    return found;
}

std::string device_path(const fs::path &root, const std::string &name)
{
    return (root / "dev" / name).lexically_normal().string();
}

// The node the probe would open: its device number from /sys, the node's own file system and
// inode from /dev when it is there (for the locks held on it).
std::optional<struct stat> candidate_node(const fs::path &root, const std::string &name)
{
    const std::optional<dev_t> number = device_number(root, name);
    if (!number)
        return std::nullopt;
    struct stat node {};
    if (::stat(device_path(root, name).c_str(), &node) != 0 || !S_ISCHR(node.st_mode) ||
        node.st_rdev != *number) {
        // stat may have filled node from some other file at that path, so it is cleared first.
        // What remains is a character device with the number from /sys and zero for file system
        // and inode.
        node = {};
        node.st_mode = S_IFCHR;
        node.st_rdev = *number;
    }
    return node;
}

// Why the probe passes a port over: a kernel console, some process's terminal, a line that
// another program holds; none when it is free.
std::optional<std::string> passed_over_because(const fs::path &root, const std::string &name,
                                               pid_t self)
{
    // Without a device number neither check below can be made, and the port is not passed over.
    const std::optional<struct stat> node = candidate_node(root, name);
    if (!node)
        return std::nullopt;
    // A refusal is returned at once; the holders of the line are looked up only for a port that
    // passes this check.
    if (std::optional<std::string> refusal = why_not_taken(*node, root, self))
        return refusal;
    return who_holds(*node, root, self);
}

// The on-board UARTs, then the USB adapters, in the order a BIOS would number them.
std::vector<Candidate> serial_ports_in_order(const fs::path &root)
{
    std::vector<Candidate> candidates = onboard_uarts(root);
    std::vector<Candidate> adapters = usb_adapters(root);
    candidates.insert(candidates.end(), adapters.begin(), adapters.end());
    return candidates;
}

}  // namespace

std::optional<SerialDeviceKind> serial_device_kind(const fs::path &root, const std::string &name)
{
    std::error_code error;
    const fs::path device = tty_class(root) / name / "device";
    if (!fs::exists(device, error))
        return std::nullopt;
    SerialDeviceKind kind;
    // The driver's name is the last part of the link's target. A device without a driver link
    // gives an empty name, which adapter_description tests for.
    kind.driver = fs::read_symlink(device / "driver", error).filename().string();
    if (const std::optional<fs::path> usb = usb_device_folder(root, name))
        kind.usb_serial = first_line(*usb / "serial");
    return kind;
}

std::vector<std::string> kernel_console_ports(const fs::path &root)
{
    std::vector<std::string> passed_over;
    for (const Candidate &candidate : serial_ports_in_order(root)) {
        const std::optional<dev_t> number = device_number(root, candidate.name);
        // Tests only for consoles, so a port that is passed over for another reason is not listed
        // here.
        if (number && is_kernel_console(*number, root))
            passed_over.push_back(device_path(root, candidate.name));
    }
    return passed_over;
}

// Ports that are passed over stay in the list with their reason, so a caller can tell why one was
// not offered; probe_serial_ports keeps just those without a reason.
std::vector<ProbeCandidate> probe_candidates(const fs::path &root, pid_t self)
{
    std::vector<ProbeCandidate> candidates;
    for (const Candidate &candidate : serial_ports_in_order(root))
        candidates.push_back(
            ProbeCandidate{FoundPort{device_path(root, candidate.name), candidate.description},
                           passed_over_because(root, candidate.name, self)});
    return candidates;
}

std::vector<FoundPort> probe_serial_ports(const fs::path &root, pid_t self)
{
    std::vector<FoundPort> found;
    for (const ProbeCandidate &candidate : probe_candidates(root, self)) {
        if (!candidate.passed_over)
            found.push_back(candidate.port);
    }
    return found;
}

// Goes from a device number back to a name: the link /sys/dev/char/4:64 ends in ttyS0. The number
// must be a character device's, as only that folder is searched.
std::optional<std::string> serial_line_description(const fs::path &root, dev_t rdev)
{
    const std::string number = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    std::error_code error;
    const std::string name =
        fs::read_symlink(root / "sys/dev/char" / number, error).filename().string();
    int type = 0;
    if (error || name.empty())
        return std::nullopt;
    // Adapters are recognised by name before the UART type is read. Any other tty needs a type
    // other than 0, whatever its name, or there is no description.
    if (is_adapter_name(name))
        return adapter_description(root, name);
    if (read_number(tty_class(root) / name / "type", type) && type != 0)
        return uart_description(type);
    return std::nullopt;
}

}  // namespace pc::host
