// The probe on made-up trees of /sys, /proc and /dev: which ports it finds, in which order,
// named how, and which it passes over (kernel consoles, lines others hold or use as terminal).

#include "platform/host/lines/port_probe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/host/lines/fake_tree.h"
#include "platform/host/lines/line_test_helpers.h"
#include "support/case_name.h"

namespace pc::host {
namespace {

// Each test lays files, folders and links into a FakeTree, hands the tree's root to the probe
// functions and compares the names, descriptions or reasons that come back. The fixture's helpers
// write what sysfs would show for a UART or a USB adapter, so a test must build its machine before
// it probes. The process id below is passed as the caller's own, which lets a test tell this
// process's open files from those of others.
constexpr pid_t self = 4242;

// Tests fill this by position, so the order of the fields matters: seven neighbouring strings
// could be swapped without an error from the compiler.
struct Adapter {
    std::string name;        // "ttyUSB0"
    std::string usb_device;  // "1-2"
    std::string driver;
    std::string product;  // empty: the device gives none
    std::string serial;   // empty: the device has none
    std::string by_path;  // empty: not listed there
    std::string by_id;
    std::string dev;  // "188:0"
};

class Probe : public testing::Test {
protected:
    // The type goes to sysfs as a number: 4 is what the tests expect back as "16550A UART", and 0
    // marks a slot without a chip.
    void onboard(int index, int type, const std::string &dev)
    {
        const std::string name = "ttyS" + std::to_string(index);
        tree.write("sys/class/tty/" + name + "/type", std::to_string(type) + "\n");
        tree.write("sys/class/tty/" + name + "/dev", dev + "\n");
        tree.folder("sys/devices/platform/serial8250/" + name);
        // The target is relative to the folder that holds the link: from sys/class/tty/ttyS0 three
        // steps up lead to sys, then down into devices.
        tree.link("sys/class/tty/" + name + "/device",
                  "../../../devices/platform/serial8250/" + name);
    }

    // As the USB core lays a device out: the USB device (idVendor, product, serial), its
    // interface, and for a usb-serial driver a port device below that.
    void adapter(const Adapter &adapter)
    {
        const std::string usb = "sys/devices/pci0000:00/usb1/" + adapter.usb_device;
        tree.write(usb + "/idVendor", "0403\n");
        // An adapter without a product or serial number gets no such file at all, rather than an
        // empty one.
        if (!adapter.product.empty())
            tree.write(usb + "/product", adapter.product + "\n");
        if (!adapter.serial.empty())
            tree.write(usb + "/serial", adapter.serial + "\n");
        // A ttyUSB port lies one level deeper than a ttyACM one: usb1/1-2/1-2:1.0/ttyUSB0 against
        // usb1/1-3/1-3:1.0. The search for idVendor, product and serial therefore has to climb two
        // levels from the first and one from the second.
        std::string device = usb + "/" + adapter.usb_device + ":1.0";
        if (adapter.name.starts_with("ttyUSB"))
            device += "/" + adapter.name;
        tree.folder(device);
        // The driver's name is the last part of the link's target, for example ftdi_sio.
        tree.link(device + "/driver", "../../../../../bus/usb/drivers/" + adapter.driver);
        const std::string tty = "sys/class/tty/" + adapter.name;
        tree.write(tty + "/dev", adapter.dev + "\n");
        // substr(4) cuts the leading "sys/", since the three steps up from sys/class/tty/ttyUSB0
        // already end in sys.
        tree.link(tty + "/device", "../../../" + device.substr(4));
        if (!adapter.by_path.empty())
            tree.link("dev/serial/by-path/" + adapter.by_path, "../../" + adapter.name);
        if (!adapter.by_id.empty())
            tree.link("dev/serial/by-id/" + adapter.by_id, "../../" + adapter.name);
    }


    // Gives a node's device number in the form of a sysfs dev file, for example "136:3" and a
    // newline. It reads st_rdev, the device the node stands for; st_dev would be the filesystem
    // the node lies on. If stat fails, the test is marked failed and the zeroed struct yields
    // "0:0".
    static std::string device_text(const std::string &path)
    {
        struct stat node {};
        EXPECT_EQ(::stat(path.c_str(), &node), 0) << path;
        return std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev)) +
               "\n";
    }

    // Runs the probe and keeps its order, but cuts each path to its last part, so expectations
    // need not know where the tree lies.
    std::vector<std::string> found_names() const
    {
        std::vector<std::string> names;
        for (const FoundPort &port : probe_serial_ports(tree.root(), self))
            names.push_back(std::filesystem::path(port.path).filename().string());
        return names;
    }

    // Two on-board UARTs and an unused slot, four adapters: by-path, by-path, by-id only,
    // listed nowhere.
    void a_full_machine()
    {
        onboard(0, 4, "4:64");
        onboard(1, 4, "4:65");
        onboard(2, 0, "4:66");  // PORT_UNKNOWN: no UART at that address
        // The first adapter sits in socket 2 and the next one in socket 1, so the order by place
        // is the reverse of the order by kernel name.
        adapter({"ttyUSB0", "1-2", "ftdi_sio", "FT232R USB UART", "A1B2C3",
                 "pci-0000:00:14.0-usb-0:2:1.0-port0", "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
                 "188:0"});
        adapter({"ttyUSB1", "1-1", "pl2303", "USB-Serial Controller", "",
                 "pci-0000:00:14.0-usb-0:1:1.0-port0", "", "188:1"});
        adapter({"ttyACM0", "1-3", "cdc_acm", "Board", "0042", "", "usb-Maker_Board_0042-if00",
                 "166:0"});
        // With neither product nor serial, the driver is what remains to describe this adapter by.
        adapter({"ttyUSB2", "1-4", "ch341", "", "", "", "", "188:2"});
    }

    test::FakeTree tree;
};

// ttyUSB1 comes before ttyUSB0 because "usb-0:1" sorts before "usb-0:2" in the by-path names.
// ttyACM0 follows with its by-id name alone, and ttyUSB2, listed in neither folder, comes last.
// ttyS2 is absent because its type is 0.
TEST_F(Probe, FindsTheOnboardUartsThenTheAdaptersInTheOrderOfTheirPlaces)
{
    a_full_machine();
    const std::vector<FoundPort> found = probe_serial_ports(tree.root(), self);
    const std::string dev = tree.path("dev").string();
    EXPECT_EQ(found, (std::vector<FoundPort>{
                         {dev + "/ttyS0", "16550A UART"},
                         {dev + "/ttyS1", "16550A UART"},
                         {dev + "/ttyUSB1", "USB-Serial Controller"},
                         {dev + "/ttyUSB0", "FT232R USB UART, serial A1B2C3"},
                         {dev + "/ttyACM0", "Board, serial 0042"},
                         {dev + "/ttyUSB2", "USB serial adapter, driver ch341"},
                     }));
}

// The place decides before the adapter's identity: names chosen so that the by-id names, the
// by-path names and the kernel's names each give another order.
TEST_F(Probe, RanksAnAdapterByItsPlaceBeforeAnAdapterKnownByItsIdentity)
{
    adapter({"ttyUSB0", "1-1", "ftdi_sio", "Listed by id", "", "", "aaa-first-by-id", "188:0"});
    adapter({"ttyUSB1", "1-2", "ftdi_sio", "Listed by place", "", "zzz-last-by-path",
             "zzz-last-by-id", "188:1"});
    adapter({"ttyUSB2", "1-3", "ftdi_sio", "Also by place", "", "mmm-by-path", "", "188:2"});
    adapter({"ttyACM0", "1-4", "cdc_acm", "Listed nowhere", "", "", "", "166:0"});
    // The two with a by-path name lead, mmm before zzz; then comes the one with a by-id name,
    // although aaa would sort before both; the unlisted one ends the list.
    EXPECT_EQ(found_names(),
              (std::vector<std::string>{"ttyUSB2", "ttyUSB1", "ttyUSB0", "ttyACM0"}));
}

TEST_F(Probe, FindsNothingOnAMachineWithoutSerialPorts)
{
    // A virtual terminal has an entry in the tty class too, but here it has no device link and
    // must not be taken for a port.
    tree.folder("sys/class/tty/tty0");
    tree.folder("proc");
    EXPECT_TRUE(probe_serial_ports(tree.root(), self).empty());
}

struct ConsoleCase {
    const char *what;
    const char *consoles;  // /proc/consoles
    const char *active;    // /sys/class/tty/console/active
    std::vector<std::string> expected;
    std::vector<std::string> passed_over;  // named to the user as kernel consoles
};

class ProbeConsoles : public Probe, public testing::WithParamInterface<ConsoleCase> {};

TEST_P(ProbeConsoles, PassesOverAUartThatIsAKernelConsole)
{
    a_full_machine();
    // An empty text leaves the file out of the tree, so the probe must also cope with either file
    // missing.
    if (*GetParam().consoles)
        tree.write("proc/consoles", GetParam().consoles);
    if (*GetParam().active)
        tree.write("sys/class/tty/console/active", GetParam().active);
    EXPECT_EQ(found_names(), GetParam().expected) << GetParam().what;
    std::vector<std::string> passed_over;
    // The same tree is asked a second question: a port dropped from the probe's result has to turn
    // up here, so that the user can be told why it is gone.
    for (const std::string &path : kernel_console_ports(tree.root()))
        passed_over.push_back(std::filesystem::path(path).filename().string());
    EXPECT_EQ(passed_over, GetParam().passed_over) << GetParam().what;
}

// In the third case tty0 stands in both files yet is missing from passed_over, because it is no
// serial port. The adapter ttyUSB0 shows that the rule is not limited to on-board UARTs.
INSTANTIATE_TEST_SUITE_P(
    Consoles, ProbeConsoles,
    testing::Values(
        ConsoleCase{"listed in /proc/consoles",
                    "ttyS0                -W- (EC  p a)    4:64\n",
                    "",
                    {"ttyS1", "ttyUSB1", "ttyUSB0", "ttyACM0", "ttyUSB2"},
                    {"ttyS0"}},
        ConsoleCase{"the active console",
                    "",
                    "tty0 ttyS1\n",
                    {"ttyS0", "ttyUSB1", "ttyUSB0", "ttyACM0", "ttyUSB2"},
                    {"ttyS1"}},
        ConsoleCase{
            "a console on an adapter and a virtual terminal",
            "tty0                 -WU (EC p  )    4:1\nttyUSB0              -W- (E  p  )  188:0\n",
            "tty0\n",
            {"ttyS0", "ttyS1", "ttyUSB1", "ttyACM0", "ttyUSB2"},
            {"ttyUSB0"}}),
    cases_named_by([](const ConsoleCase &c) { return c.what; }));

// Holders are found by the device they hold, whatever name they opened it by: here ttyUSB1
// and ttyS1 are pseudo-terminals of the test under other names.
TEST_F(Probe, PassesOverLinesOthersHoldOrUseAsTheirTerminal)
{
    a_full_machine();
    test::PtyPair held;
    test::PtyPair own;
    // Giving ttyUSB1 the device number of a real pseudo-terminal lets a link to that terminal
    // count as an open ttyUSB1, without any USB hardware.
    tree.write("sys/class/tty/ttyUSB1/dev", device_text(held.slave_path()));
    tree.write("sys/class/tty/ttyS1/dev", device_text(own.slave_path()));
    tree.process(100, "picocom", 100, 0);
    tree.link("dev/by-another-name", held.slave_path());
    // The descriptor leads through a second name to the terminal, so comparing path names would
    // miss the holder; the device number behind the links matches.
    tree.link("proc/100/fd/3", tree.path("dev/by-another-name"));
    // The last argument packs the terminal's device number, major from bit 8 up and minor below:
    // 166:0 gives 42496. A 0, as for the other two processes, means no terminal.
    tree.process(200, "agetty", 200, (166 << 8) | 0);  // ttyACM0 is its terminal
    tree.process(self, "tolvex", self, 0);
    // A line that the caller itself has open must still count as free, hence ttyS1 stays in the
    // result.
    tree.link("proc/" + std::to_string(self) + "/fd/5", own.slave_path());  // this process
    EXPECT_EQ(found_names(), (std::vector<std::string>{"ttyS0", "ttyS1", "ttyUSB0", "ttyUSB2"}));
    std::vector<std::string> reasons;
    // The candidates keep the passed-over ports in their places, so the reasons line up with
    // ttyS0, ttyS1, ttyUSB1, ttyUSB0, ttyACM0, ttyUSB2.
    for (const ProbeCandidate &candidate : probe_candidates(tree.root(), self))
        reasons.push_back(candidate.passed_over.value_or("free"));
    const std::string holder = "process 100 (picocom) has it open";
    const std::string terminal = "in use as the terminal of process 200 (agetty)";
    EXPECT_EQ(reasons,
              (std::vector<std::string>{"free", "free", holder, "free", terminal, "free"}));
}

TEST_F(Probe, ShowsTheAdaptersOwnStringsSafely)
{
    // These bytes would set a terminal's title and clear its screen if printed raw; 0x9b is the
    // one-byte form of ESC [.
    adapter({"ttyUSB0", "1-2", "ftdi_sio", "\x1b]0;owned\x07\x1b[2J", "A1\x9b", "", "", "188:0"});
    const std::vector<FoundPort> found = probe_serial_ports(tree.root(), self);
    ASSERT_EQ(found.size(), 1u);
    // Each control byte comes out as four visible characters, a backslash, x and two hex digits,
    // while the printable text around it stays as it was.
    EXPECT_EQ(found[0].description, "\\x1b]0;owned\\x07\\x1b[2J, serial A1\\x9b");
}

TEST_F(Probe, TellsTheKindOfADeviceByItsDriverAndSerialNumber)
{
    a_full_machine();
    EXPECT_EQ(serial_device_kind(tree.root(), "ttyUSB0"), (SerialDeviceKind{"ftdi_sio", "A1B2C3"}));
    EXPECT_EQ(serial_device_kind(tree.root(), "ttyUSB1"), (SerialDeviceKind{"pl2303", ""}));
    EXPECT_EQ(serial_device_kind(tree.root(), "ttyACM0"), (SerialDeviceKind{"cdc_acm", "0042"}));
    // The made-up machine ends at ttyS2, so an unknown name gives no kind, unlike ttyUSB1, whose
    // missing serial gives a kind with an empty string.
    EXPECT_EQ(serial_device_kind(tree.root(), "ttyS3"), std::nullopt);
}

}  // namespace
}  // namespace pc::host
