#include "platform/host/lines/port_config.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/lines/fake_tree.h"
#include "support/case_name.h"

namespace pc::host {
namespace {

struct ParseCase {
    const char *value;
    PortConfig expected;
};

class ParsesAValue : public testing::TestWithParam<ParseCase> {};

// The ASSERT ends the test before value() is asked of a result that holds an error.
TEST_P(ParsesAValue, IntoThePortItNames)
{
    const Result<PortConfig> parsed = parse_port_config(GetParam().value);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value(), GetParam().expected);
}

// A value with no known prefix or keyword is a device path, relative ones included, and keywords
// match by exact case. The brackets around an IPv6 address are not part of the host:
// tcp:[::1]:65535 gives ::1. Ports 1 and 65535 are the two ends of the range.
INSTANTIATE_TEST_SUITE_P(
    Values, ParsesAValue,
    testing::Values(
        ParseCase{"none", PortConfig{}}, ParseCase{"loop", loop_port()},
        ParseCase{"/dev/ttyS0", device_port("/dev/ttyS0")},
        ParseCase{"/dev/ttyUSB0", device_port("/dev/ttyUSB0")},
        ParseCase{"/dev/pts/7", device_port("/dev/pts/7")},
        ParseCase{"ports/left", device_port("ports/left")},
        ParseCase{"Loop", device_port("Loop")},  // keywords are lower case
        ParseCase{"tcp:localhost:4000", network_port(PortKind::tcp, "localhost", 4000)},
        ParseCase{"tcp:10.1.2.3:1", network_port(PortKind::tcp, "10.1.2.3", 1)},
        ParseCase{"tcp:[::1]:65535", network_port(PortKind::tcp, "::1", 65535)},
        ParseCase{"rfc2217:server.lan:2217", network_port(PortKind::rfc2217, "server.lan", 2217)},
        ParseCase{"rfc2217:[fe80::1]:7000", network_port(PortKind::rfc2217, "fe80::1", 7000)}),
    cases_numbered_and_named_by([](const ParseCase &c) { return c.value; }));

struct BadCase {
    const char *value;
    const char *reason;
};

class RefusesAValue : public testing::TestWithParam<BadCase> {};

TEST_P(RefusesAValue, WithItsReason)
{
    const Result<PortConfig> parsed = parse_port_config(GetParam().value);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), GetParam().reason);
}

// A missing port is reported ahead of a missing host, so a bare "tcp:" says "no port", while
// "tcp::1" has port 1 and says "no host". A bad port is quoted as it was written, which shows that
// 65536 and 99999999999 are refused and not wrapped to a smaller number. A host with colons of its
// own needs brackets, since otherwise nothing marks where the port starts.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusesAValue,
    testing::Values(
        BadCase{"", "empty (a device path, tcp:HOST:PORT, rfc2217:HOST:PORT, loop or none)"},
        BadCase{"tcp:host", "no port (HOST:PORT)"}, BadCase{"tcp:host:", "no port (HOST:PORT)"},
        BadCase{"tcp:", "no port (HOST:PORT)"}, BadCase{"rfc2217:", "no port (HOST:PORT)"},
        BadCase{"tcp::1", "no host (HOST:PORT)"}, BadCase{"tcp:[]:23", "no host (HOST:PORT)"},
        BadCase{"tcp:host:0", "bad port 0 (1 to 65535)"},
        BadCase{"tcp:host:70000", "bad port 70000 (1 to 65535)"},
        BadCase{"tcp:host:65536", "bad port 65536 (1 to 65535)"},
        BadCase{"tcp:host:-1", "bad port -1 (1 to 65535)"},
        BadCase{"tcp:host:23x", "bad port 23x (1 to 65535)"},
        BadCase{"rfc2217:host:99999999999", "bad port 99999999999 (1 to 65535)"},
        BadCase{"tcp:::1:23", "an IPv6 address goes in brackets ([ADDRESS]:PORT)"},
        BadCase{"tcp:[::1:23", "no ] after the IPv6 address"},
        BadCase{"tcp:[::1]23", "no port (HOST:PORT)"}),
    cases_numbered_and_named_by([](const BadCase &c) { return c.value; }));

// The finder holds its own copy of the list and can be called repeatedly with the same answer. The
// counter is held by pointer and must outlive the finder; with nullptr the calls are not counted.
PortFinder finder_of(std::vector<FoundPort> found, int *calls = nullptr)
{
    return [found, calls] {
        if (calls)
            ++*calls;
        return found;
    };
}

// The second member is the description that comes back as the port's origin when the probe fills
// it.
const FoundPort onboard0{"/dev/ttyS0", "16550A UART"};
const FoundPort onboard1{"/dev/ttyS1", "16550A UART"};
const FoundPort adapter0{"/dev/ttyUSB0", "FT232R USB UART, serial A1B2C3"};

// Makes a parsed file without any text, as if line N gave COMN: index 1 gets the origin "ports:2".
// The problem is left empty, so a test that wants a bad line sets it afterwards.
PortFile file_with(std::vector<std::pair<int, std::string>> values)
{
    PortFile file;
    for (const auto &[index, value] : values)
        file.ports[index] = PortFileValue{value, "ports:" + std::to_string(index + 1), {}};
    return file;
}

TEST(ChoosePorts, TakesEveryValueAsGivenWithoutLookingForPorts)
{
    int finder_calls = 0;
    const PortTable table = choose_ports({"loop", "none", "/dev/ttyUSB0", "tcp:x"}, PortFile{},
                                         finder_of({onboard0}, &finder_calls));
    // The probe runs only when some port is left without a value. All four are given here, and
    // "none" and the faulty "tcp:x" count as given too.
    EXPECT_EQ(finder_calls, 0);
    EXPECT_EQ(table.ports[0].label, "COM1=loop");
    EXPECT_EQ(table.ports[0].source, PortSource::variable);
    EXPECT_EQ(table.ports[0].config.value(), loop_port());
    EXPECT_EQ(table.ports[1].config.value(), PortConfig{});
    EXPECT_EQ(table.ports[2].label, "COM3=/dev/ttyUSB0");
    EXPECT_EQ(table.ports[2].config.value(), device_port("/dev/ttyUSB0"));
    EXPECT_EQ(table.ports[3].name, "COM4");
    EXPECT_EQ(table.ports[3].label, "COM4=tcp:x");
    // A variable that does not parse leaves its port with the error; the port does not fall
    // through to the file or the probe.
    EXPECT_EQ(table.ports[3].config.error(), "no port (HOST:PORT)");
}

// The empty list leaves all four ports unset. The two found ports go to COM1 and COM2 in the
// finder's order, and COM3 and COM4 stay without a source, labelled by name alone.
TEST(ChoosePorts, FillsUnsetPortsWithWhatTheProbeFoundInOrder)
{
    const PortTable table = choose_ports({}, PortFile{}, finder_of({onboard0, adapter0}));
    EXPECT_EQ(table.ports[0].config.value(), device_port("/dev/ttyS0"));
    EXPECT_EQ(table.ports[0].label, "COM1=/dev/ttyS0");
    EXPECT_EQ(table.ports[0].source, PortSource::probe);
    EXPECT_EQ(table.ports[0].origin, "16550A UART");
    EXPECT_EQ(table.ports[1].config.value(), device_port("/dev/ttyUSB0"));
    EXPECT_EQ(table.ports[1].origin, "FT232R USB UART, serial A1B2C3");
    EXPECT_EQ(table.ports[2].source, PortSource::none);
    EXPECT_EQ(table.ports[2].label, "COM3");
    EXPECT_EQ(table.ports[2].config.value(), PortConfig{});
    EXPECT_EQ(table.ports[3].source, PortSource::none);
}

// COM1 has both a variable and a file line and takes "loop" from the variable; COM2 has only its
// file line; COM3 and COM4 are left for the probe.
TEST(ChoosePorts, AVariableOverridesTheFileAndTheFileOverridesTheProbe)
{
    int finder_calls = 0;
    const PortTable table = choose_ports({"loop", std::nullopt, std::nullopt, std::nullopt},
                                         file_with({{0, "/dev/ttyS1"}, {1, "tcp:host:4001"}}),
                                         finder_of({onboard0, onboard1, adapter0}, &finder_calls));
    // One call serves both unset ports: the list is fetched once and handed out.
    EXPECT_EQ(finder_calls, 1);
    EXPECT_EQ(table.ports[0].source, PortSource::variable);
    EXPECT_EQ(table.ports[0].config.value(), loop_port());
    EXPECT_EQ(table.ports[1].source, PortSource::file);
    EXPECT_EQ(table.ports[1].origin, "ports:2");
    EXPECT_EQ(table.ports[1].label, "COM2=tcp:host:4001");
    EXPECT_EQ(table.ports[1].config.value(), network_port(PortKind::tcp, "host", 4001));
    // The file names ttyS1 (for a port a variable took): the probe passes it over.
    EXPECT_EQ(table.ports[2].config.value(), device_port("/dev/ttyS0"));
    // With ttyS1 passed over, the remaining list is ttyS0 and ttyUSB0, so COM4 gets the second of
    // them.
    EXPECT_EQ(table.ports[3].config.value(), device_port("/dev/ttyUSB0"));
}

// The names given have to be known before any port is filled: COM1 comes first, yet it must not
// get ttyS0, which COM2 names. It gets ttyS1, and nothing is left for COM3.
TEST(ChoosePorts, SkipsFoundPortsThatAVariableNames)
{
    int finder_calls = 0;
    const PortTable table =
        choose_ports({std::nullopt, "/dev/ttyS0", std::nullopt, "none"}, PortFile{},
                     finder_of({onboard0, onboard1}, &finder_calls));
    EXPECT_EQ(finder_calls, 1);
    EXPECT_EQ(table.ports[0].config.value(), device_port("/dev/ttyS1"));
    EXPECT_EQ(table.ports[1].config.value(), device_port("/dev/ttyS0"));
    EXPECT_EQ(table.ports[2].config.value(), PortConfig{});
    EXPECT_EQ(table.ports[2].source, PortSource::none);
}

// The variable's path and the found path differ as text, so comparing strings would wire the same
// adapter to COM1 and COM2. The link has to be resolved first: from dev/serial/by-id its target
// leads back to dev/ttyUSB0.
TEST(ChoosePorts, SkipsAFoundPortThatAVariableNamesThroughALink)
{
    test::FakeTree tree;
    tree.write("dev/ttyUSB0", "");
    tree.write("dev/ttyUSB1", "");
    tree.link("dev/serial/by-id/usb-Maker_Cable_A1-if00-port0", "../../ttyUSB0");
    const std::string usb0 = tree.path("dev/ttyUSB0").string();
    const std::string usb1 = tree.path("dev/ttyUSB1").string();
    const std::string by_id = tree.path("dev/serial/by-id/usb-Maker_Cable_A1-if00-port0").string();
    const PortTable table = choose_ports({std::nullopt, by_id, "none", "none"}, PortFile{},
                                         finder_of({{usb0, "cable"}, {usb1, "other"}}));
    EXPECT_EQ(table.ports[0].config.value(), device_port(usb1));
    EXPECT_TRUE(names_same_device(by_id, usb0));
    EXPECT_FALSE(names_same_device(by_id, usb1));
}

// A problem noted on a file line outranks its value: COM1 has a well-formed /dev/ttyS1 but ends
// with the line's reason. It is not handed to the probe either, so the found ttyS0 goes to COM2,
// the first port with no line at all.
TEST(ChoosePorts, LeavesAPortOfABadFileLineAbsentWithTheLinesReason)
{
    PortFile file = file_with({{0, "/dev/ttyS1"}, {2, "tcp:host"}});
    file.ports[0]->problem = "COM1 given again; first given at ports:1";
    const PortTable table = choose_ports({}, file, finder_of({onboard0}));
    EXPECT_EQ(table.ports[0].config.error(), "COM1 given again; first given at ports:1");
    EXPECT_EQ(table.ports[0].source, PortSource::file);
    EXPECT_EQ(table.ports[2].config.error(), "no port (HOST:PORT)");
    EXPECT_EQ(table.ports[2].origin, "ports:3");
    EXPECT_EQ(table.ports[1].config.value(), device_port("/dev/ttyS0"));  // the probe's
}

// --- The port file --------------------------------------------------------------------------

struct FileLineCase {
    std::string text;
    std::array<const char *, 4> values;  // nullptr: the file does not give the port
    // Held by the port they concern, without a line prefix; nullptr here, or an empty list, stands
    // for an empty problem.
    std::array<const char *, 4> problems;
    // Messages that belong to no port's entry, in the order they are expected, each starting with
    // its file and line.
    std::vector<std::string> other_problems;
};

class PortFileLines : public testing::TestWithParam<FileLineCase> {};

TEST_P(PortFileLines, GiveThePortsTheyName)
{
    const PortFile file = parse_port_file(GetParam().text, "ports");
    for (int index = 0; index < 4; ++index) {
        SCOPED_TRACE("COM" + std::to_string(index + 1));
        // An absent port and an empty value are different: "COM2=" creates an entry whose value is
        // "", and only a port with no line has no entry.
        if (!GetParam().values[index]) {
            EXPECT_FALSE(file.ports[index]);
            continue;
        }
        ASSERT_TRUE(file.ports[index]);
        EXPECT_EQ(file.ports[index]->value, GetParam().values[index]);
        EXPECT_EQ(file.ports[index]->problem,
                  GetParam().problems[index] ? GetParam().problems[index] : "");
    }
    EXPECT_EQ(file.problems, GetParam().other_problems);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PortFileLines,
    testing::Values(
        FileLineCase{"COM1=/dev/ttyUSB0\nCOM2=tcp:host:4001\n",
                     {"/dev/ttyUSB0", "tcp:host:4001", nullptr, nullptr},
                     {},
                     {}},
        FileLineCase{"# the unit's ports\n\n  # indented comment\nCOM4 = loop \r\nCOM3=none",
                     {nullptr, nullptr, "none", "loop"},
                     {},
                     {}},
        FileLineCase{"COM2=\n", {nullptr, "", nullptr, nullptr}, {}, {}},
        FileLineCase{"COM1=/dev/ttyS0\nCOM1=/dev/ttyS1\n",
                     {"/dev/ttyS1", nullptr, nullptr, nullptr},
                     {"COM1 given again; first given at ports:1", nullptr, nullptr, nullptr},
                     {}},
        // Each repeat against the first line; the port is taken from none of them.
        FileLineCase{"COM1=/dev/ttyS0\nCOM1=/dev/ttyS1\nCOM2=loop\nCOM1=/dev/ttyS2\n"
                     "trace=a\ntrace=b\ntrace=c\ntrace=d\n",
                     {"/dev/ttyS2", "loop", nullptr, nullptr},
                     {"COM1 given again; first given at ports:1", nullptr, nullptr, nullptr},
                     {"ports:2: COM1 given again; first given at ports:1",
                      "ports:6: trace given again; first given at ports:5",
                      "ports:7: trace given again; first given at ports:5"}},
        // A line too long is cut in its message; the lines around it are taken.
        FileLineCase{"COM1=loop\nCOM2=/dev/" + std::string(5000, 'x') + "\nCOM3=none\n",
                     {"loop", nullptr, "none", nullptr},
                     {},
                     {"ports:2: a line longer than 4 KiB, not taken: COM2=/dev/" +
                      std::string(50, 'x') + "..."}},
        FileLineCase{"# " + std::string(4094, '#') + "\nCOM4=loop\n",
                     {nullptr, nullptr, nullptr, "loop"},
                     {},
                     {}},  // 4096 bytes: as long as a line may be
        // The file's text reaches a message only escaped.
        FileLineCase{"CO\x1b]0;x\aM1=loop\n",
                     {nullptr, nullptr, nullptr, nullptr},
                     {},
                     {"ports:1: unknown name CO\\x1b]0;x\\x07M1 (COM1 to COM4, trace)"}},
        FileLineCase{"COM5=loop\ncom1=loop\n/dev/ttyS0\nCOM2 /dev/ttyS0\nCOM3=loop\n",
                     {nullptr, nullptr, "loop", nullptr},
                     {},
                     {"ports:1: unknown name COM5 (COM1 to COM4, trace)",
                      "ports:2: unknown name com1 (COM1 to COM4, trace)",
                      "ports:3: not a NAME=VALUE line", "ports:4: not a NAME=VALUE line"}}),
    cases_numbered_and_named_by([](const FileLineCase &c) {
        const std::string_view text = c.text;
        // With no newline find gives npos and the limit of 40 applies. The result is a view into
        // the case's own text, so it must be used while the case exists.
        return text.substr(0, std::min<size_t>(text.find('\n'), 40));  // the first line
    }));

TEST(PortFile, TakesATraceLine)
{
    const PortFile file = parse_port_file("COM1=loop\ntrace=/var/tmp/line.trace\n", "ports");
    ASSERT_TRUE(file.trace);
    EXPECT_EQ(file.trace->value, "/var/tmp/line.trace");
    // Lines are counted over the whole file, whichever name they give, so the trace on the second
    // line has origin 2.
    EXPECT_EQ(file.trace->origin, "ports:2");
}

// The variable overrides the port file's trace line; neither, or empty ones, leave it off.
TEST(TraceFile, IsTheVariableElseThePortFilesLine)
{
    // For the variable, nullptr means not set and "" means set but empty; both leave the choice to
    // the file. An expected nullopt means that tracing is off.
    struct Case {
        const char *what;
        const char *variable;
        std::string file;
        std::optional<std::string> trace;
    };
    const Case cases[] = {
        {"neither", nullptr, "COM1=loop\n", std::nullopt},
        {"the variable", "run.trace", "", "run.trace"},
        {"the file", nullptr, "trace=/var/tmp/line.trace\n", "/var/tmp/line.trace"},
        {"the variable over the file", "-", "trace=/var/tmp/line.trace\n", "-"},
        {"an empty variable leaves the file's", "", "trace=file.trace\n", "file.trace"},
        {"an empty line is off", nullptr, "trace=\n", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PortTable table;
        // Only the trace entry is taken over from the parsed file, since the table is how
        // trace_file learns of the file's line.
        table.trace = parse_port_file(c.file, "ports").trace;
        const auto trace = trace_file(table, c.variable);
        // Tracing that is off is a success holding nullopt; a failure is kept for a trace line
        // that cannot be used.
        ASSERT_TRUE(trace.ok()) << trace.error();
        EXPECT_EQ(trace.value(), c.trace);
    }
}

TEST(TraceFile, GivenTwiceInTheFileIsAFailureWithItsOrigin)
{
    PortTable table;
    table.trace = parse_port_file("trace=a\ntrace=b\n", "ports").trace;
    const auto trace = trace_file(table, nullptr);
    ASSERT_FALSE(trace.ok());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(trace.error().rfind("ports:2: ", 0), 0u) << trace.error();
    EXPECT_TRUE(trace_file(table, "x.trace").ok()) << "the variable overrides it";
}

class PortFiles : public testing::Test {
protected:
    test::FakeTree tree;
};

// A second COM1 in a later file is simply outranked, with no "given again" as there would be
// within one file. A path that does not exist is passed over silently, and the problems of all
// files are joined in path order.
TEST_F(PortFiles, TheFirstFileThatGivesAPortGivesIt)
{
    tree.write("user/ports", "COM1=/dev/ttyUSB0\nbad line\n");
    tree.write("etc/ports", "COM1=/dev/ttyS0\nCOM2=tcp:server:4001\nCOM9=x\n");
    const PortFile file = read_port_files(
        {tree.path("user/ports"), tree.path("missing/ports"), tree.path("etc/ports")});
    ASSERT_TRUE(file.ports[0] && file.ports[1]);
    EXPECT_EQ(file.ports[0]->value, "/dev/ttyUSB0");
    EXPECT_EQ(file.ports[0]->origin, tree.path("user/ports").string() + ":1");
    EXPECT_EQ(file.ports[1]->value, "tcp:server:4001");
    EXPECT_EQ(file.ports[1]->origin, tree.path("etc/ports").string() + ":2");
    EXPECT_FALSE(file.ports[2]);
    EXPECT_EQ(file.problems, (std::vector<std::string>{
                                 tree.path("user/ports").string() + ":2: not a NAME=VALUE line",
                                 tree.path("etc/ports").string() +
                                     ":3: unknown name COM9 (COM1 to COM4, trace)"}));
}

// What stands in a port file's place, and what is said of it; the user's file that cannot be
// taken gives nothing, and the system's file still gives its ports.
TEST_F(PortFiles, WhatIsNotARegularReadableFileOfAtMost64KiBIsReportedWithItsReason)
{
    // Writing a file below it makes "folder/ports" itself a folder.
    tree.write("folder/ports/inside", "");
    tree.write("plain", "COM1=loop\n");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // reader that does not guard against this would hang the test.
    ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
    // The link leads to a device that never reports an end, so it has to be refused by its kind
    // and not by reading it through.
    tree.link("zero", "/dev/zero");
    std::string limit = "COM2=loop\n";  // then comments up to 64 KiB exactly
    while (limit.size() + 100 <= 64 * 1024)
        limit += std::string(99, '#') + "\n";
    // The loop stops at 10 + 655 * 100 = 65510 bytes; 25 signs and a newline make 65536. The size
    // must stay below the limit before this line, or the unsigned count would wrap, so mind the
    // length of the first line when changing it.
    limit += std::string(64 * 1024 - limit.size() - 1, '#') + "\n";
    tree.write("limit", limit);
    // The third line crosses the limit, hence ":3" in the message. COM3 stands before that point
    // and COM1 after it, and neither may be taken.
    tree.write("long", "COM3=loop\n#\n" + std::string(64 * 1024, '#') + "\nCOM1=loop\n");
    struct Case {
        std::string file;
        std::string problem;  // after "PATH"
        bool gives_com2 = false;
    };
    // "missing" and "plain/ports" both fail to open, but only a file that is simply not there is
    // silent; a path that runs through a plain file is reported.
    const Case cases[] = {
        {"missing", ""},
        {"folder/ports", ": not read: a folder, not a regular file"},
        {"fifo", ": not read: a FIFO, not a regular file"},
        {"zero", ": not read: a device, not a regular file"},
        {"plain/ports", ": cannot be read (Not a directory)"},
        {"limit", "", true},
        {"long", ":3: the file goes on past 64 KiB here; none of it is taken"},
    };
    // Gives COM4 alone, so an entry for COM1 to COM3 can only have come from the file under test.
    tree.write("etc/ports", "COM4=loop\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const PortFile file = read_port_files({tree.path(c.file), tree.path("etc/ports")});
        // An empty problem stands for no message at all, not for a message made of the path alone.
        const std::vector<std::string> problems =
            c.problem.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{tree.path(c.file).string() + c.problem};
        EXPECT_EQ(file.problems, problems);
        EXPECT_EQ(file.ports[1].has_value(), c.gives_com2);
        EXPECT_FALSE(file.ports[0] || file.ports[2]) << "nothing taken of a file refused";
        ASSERT_TRUE(file.ports[3]) << "the system's file is still read";
    }
}

TEST_F(PortFiles, AnUnreadableFileIsReportedWithItsReason)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    tree.write("ports", "COM1=loop\n");
    ASSERT_EQ(::chmod(tree.path("ports").c_str(), 0), 0);
    EXPECT_EQ(read_port_files({tree.path("ports")}).problems,
              std::vector<std::string>{tree.path("ports").string() +
                                       ": cannot be read (Permission denied)"});
}

TEST(PortFilePaths, AreTheUsersConfigurationThenTheSystems)
{
    const char *saved_config = std::getenv("XDG_CONFIG_HOME");
    const char *saved_home = std::getenv("HOME");
    // Copied at once, because the setenv calls below may invalidate the pointers that getenv
    // returned.
    const std::string config = saved_config ? saved_config : "";
    const std::string home = saved_home ? saved_home : "";
    ::setenv("XDG_CONFIG_HOME", "/home/ana/conf", 1);
    ::setenv("HOME", "/home/ana", 1);
    // These are EXPECTs and not ASSERTs, so a mismatch does not skip the lines at the end that put
    // the environment back.
    EXPECT_EQ(port_file_paths(), (std::vector<std::string>{"/home/ana/conf/serial-tools/ports",
                                                           "/etc/serial-tools/ports"}));
    ::setenv("XDG_CONFIG_HOME", "", 1);
    // An empty XDG_CONFIG_HOME counts as not set, and the path falls back to .config under HOME.
    EXPECT_EQ(port_file_paths(), (std::vector<std::string>{"/home/ana/.config/serial-tools/ports",
                                                           "/etc/serial-tools/ports"}));
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
}

// --- The table in words ---------------------------------------------------------------------

TEST(DescribePortTable, SaysWhatEachPortIsWiredToAndWhereThatCameFrom)
{
    // One port for each kind of outcome: a usable variable, a file line, a variable that does not
    // parse, and a port filled by the probe.
    const PortTable table =
        choose_ports({"rfc2217:[::1]:2217", std::nullopt, "tcp:x", std::nullopt},
                     file_with({{1, "loop"}}), finder_of({adapter0}));
    EXPECT_EQ(describe_port_table(table),
              (std::vector<std::string>{
                  "COM1: rfc2217:[::1]:2217, from the variable COM1", "COM2: loop, from ports:2",
                  "COM3: tcp:x, from the variable COM3; not usable: no port (HOST:PORT)",
                  "COM4: /dev/ttyUSB0, found (FT232R USB UART, serial A1B2C3)"}));
    // With no variable, no file line and nothing found, the port still gets a line in the
    // description, with the reason it is unwired.
    EXPECT_EQ(describe_port_table(choose_ports({}, PortFile{}, finder_of({})))[0],
              "COM1: not set, and no free serial port found");
}

}  // namespace
}  // namespace pc::host
