#include "tools/options.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>

#include <getopt.h>

namespace unitsim {

namespace {

// Long options are numbered from 256, above any character code, so none can be mistaken for 'h',
// ':' or '?' as getopt_long returns them. The order here also decides which misplaced option
// check_combination() names first.
enum OptionCode : int {
    option_help = 'h',
    option_pty = 256,
    option_line,
    option_tcp_listen,
    option_baud,
    option_quiet,
    option_wait,
    option_save,
    option_send,
    option_pattern,
    option_after,
    option_save_received,
};

// A null flag pointer makes getopt_long return the code in the last column. The row of nulls ends
// the table and has to stay last.
constexpr option long_options[] = {
    {"help", no_argument, nullptr, option_help},
    {"pty", no_argument, nullptr, option_pty},
    {"line", required_argument, nullptr, option_line},
    {"tcp-listen", required_argument, nullptr, option_tcp_listen},
    {"baud", required_argument, nullptr, option_baud},
    {"quiet", required_argument, nullptr, option_quiet},
    {"wait", required_argument, nullptr, option_wait},
    {"save", required_argument, nullptr, option_save},
    {"send", required_argument, nullptr, option_send},
    {"pattern", required_argument, nullptr, option_pattern},
    {"after", required_argument, nullptr, option_after},
    {"save-received", required_argument, nullptr, option_save_received},
    {nullptr, 0, nullptr, 0},
};

// Options that make sense in one mode only; check_combination() refuses them in the other. An
// option in neither set, such as --baud or --quiet, is accepted in both modes.
const std::set<int> load_only{option_save};
const std::set<int> device_only{option_send, option_pattern, option_after, option_save_received};

// The defaults, the pattern seed and the limits are written out by hand here, so a change to
// default_baud, default_quiet or pattern_seed needs the same change in this text.
constexpr char usage[] =
    R"text(unitsim: the far end of a serial line, for trying the sender and the terminals.

usage: unitsim load   [LINE] [--save FILE] [--quiet MS] [--wait MS]
       unitsim device [LINE] [--send FILE | --pattern COUNT] [--baud N] [--after MS]
                      [--save-received FILE] [--quiet MS] [--wait MS]

load    plays the processor unit: takes the lead byte 0x00 and one load frame
        (E6, load address, end address, image, E6, checksum; words high byte first),
        checks markers, address window 0x2000..0xF7F7 and checksum, and reports
        them one per line, ending with "verdict: frame verified", "verdict: FAILED
        (why)" or "verdict: partial frame (N of M bytes)". Exit status 0 only when
        the frame is verified.
device  plays the device on the far side of a terminal: waits for the terminal's
        lead byte (or --after), sends the file or the pattern paced at the line
        rate, and shows every byte it receives as hex ("received: 0x61 'a'") as
        it comes. It stays on the line until the terminal closes it (a pty or a
        TCP connection), --quiet MS of silence or a stop signal.

LINE (one of; --pty when none is given):
  --pty              create a pseudo-terminal pair; its path is printed as "line: PATH"
  --line PATH        a serial device, set to raw 8N1 at --baud (default 4800)
  --tcp-listen PORT  wait for one connection on 127.0.0.1:PORT (0: any free port)

Options:
  --baud N           line rate; device mode paces itself at one byte per 10/N s
                     (default: on a pty the rate the other side set, else 4800)
  --quiet MS         silence that ends the run once bytes have come (load: default
                     1000; device: by default it stays until the line is closed)
  --wait MS          give up when nothing at all arrives within MS (default: wait)
  --save FILE        load: write the received image to FILE
  --send FILE        device: send the bytes of FILE
  --pattern COUNT    device: send COUNT pattern bytes: blocks of 256, each a
                     permutation of all byte values (Fisher-Yates shuffle, mt19937
                     seeded with 4800)
  --after MS         device: start sending MS after start-up, lead byte or not
  --save-received FILE  device: write the bytes received after the lead byte
  -h, --help         show this text

Without --send or --pattern the device only listens.
SIGINT and SIGTERM end any run with the report of what came so far.
)text";

// Takes the text only if the whole of it is one decimal number that fits the type: "12ms" stops
// early, 70000 overflows the 16-bit port, "-1" fails for unsigned types, and an empty text or a
// leading space or plus sign fails too. On such an error from_chars leaves the value as it was.
template <typename Number>
bool parse_number(const char *text, Number &value)
{
    const char *end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    return error == std::errc{} && stop == end && stop != text;
}

// Zero passes, which suits --wait and --after; --quiet rules it out for itself.
bool parse_milliseconds(const char *text, Milliseconds &value)
{
    long count = 0;
    if (!parse_number(text, count) || count < 0)
        return false;
    value = Milliseconds(count);
    return true;
}

// Finds the spelling for error texts by code. The null check skips the closing row, whose name
// can't be appended to a string.
std::string option_name(int code)
{
    for (const option &entry : long_options)
        if (entry.name != nullptr && entry.val == code)
            return std::string("--") + entry.name;
    return "an option";
}

// Good for one parse: the result, the seen options and the two flags build up and are not reset.
// The helpers return false once they have recorded an error, and parse() then stops.
class CommandLineParser {
public:
    ParsedCommandLine parse(int argc, char *argv[]);

private:
    bool take_option(int code, const char *argument, const char *as_typed);
    bool take_number_option(int code, const char *argument);
    bool choose_line(LineChoice choice);
    bool take_mode(const char *word);
    bool check_combination();
    bool fail(std::string text);

    ParsedCommandLine m_result;
    // Codes of the options given so far, kept because the mode may be typed after them and can't
    // be checked until the scan is over.
    std::set<int> m_seen;
    bool m_line_chosen = false;
    bool m_mode_given = false;
};

ParsedCommandLine CommandLineParser::parse(int argc, char *argv[])
{
    // With glibc, 0 rather than 1 also resets the scanner's internal state.
    optind = 0;  // a fresh scan on every call
    // Keeps getopt_long from printing its own messages; the errors go back in the result instead.
    opterr = 0;
    for (;;) {
        // The leading colon makes a missing value come back as ':' instead of '?', so the two
        // cases get different messages.
        const int code = ::getopt_long(argc, argv, ":h", long_options, nullptr);
        if (code == -1)
            break;
        // Help wins over whatever follows it, but an error earlier on the line has already ended
        // the parse. The options collected so far are dropped.
        if (code == option_help)
            return {ParseOutcome::help, {}, {}};
        if (!take_option(code, optarg, argv[optind - 1]))
            return m_result;
    }
    // getopt_long moves the words that are not options to the end of argv, so the mode may stand
    // before, between or after the options.
    for (int index = optind; index < argc; ++index)
        if (!take_mode(argv[index]))
            return m_result;
    if (!m_mode_given)
        fail("say load or device");
    else if (check_combination())
        m_result.outcome = ParseOutcome::run;
    return m_result;
}

bool CommandLineParser::take_option(int code, const char *argument, const char *as_typed)
{
    Options &options = m_result.options;
    // For a missing value optopt holds the code of the option, which gives its name for the
    // message.
    if (code == ':')
        return fail(option_name(optopt) + " needs a value");
    if (code == '?')
        return fail(std::string("unknown option ") + as_typed);
    m_seen.insert(code);
    switch (code) {
    case option_pty: return choose_line(LineChoice::pty);
    case option_line: options.serial_path = argument; return choose_line(LineChoice::serial);
    case option_save: options.save_path = argument; return true;
    case option_send: options.send_path = argument; return true;
    case option_save_received: options.save_received_path = argument; return true;
    default: return take_number_option(code, argument);
    }
}

// Each optional is filled by emplace() so that the number can be parsed straight into it. After a
// bad value it stays set, which doesn't matter because the outcome is then error.
bool CommandLineParser::take_number_option(int code, const char *argument)
{
    Options &options = m_result.options;
    bool good = false;
    switch (code) {
    case option_tcp_listen:
        // The port is parsed first, so a bad number is reported as such even when a line was
        // already chosen.
        good = parse_number(argument, options.tcp_port) && choose_line(LineChoice::tcp);
        break;
    case option_baud:
        good = parse_number(argument, options.baud.emplace()) && *options.baud > 0;
        break;
    case option_quiet:
        good = parse_milliseconds(argument, options.quiet.emplace()) && options.quiet->count() > 0;
        break;
    case option_wait: good = parse_milliseconds(argument, options.wait.emplace()); break;
    case option_pattern:
        good =
            parse_number(argument, options.pattern_count.emplace()) && *options.pattern_count > 0;
        break;
    case option_after: good = parse_milliseconds(argument, options.after.emplace()); break;
    default: break;
    }
    // choose_line() may already have recorded a better reason: "--pty --tcp-listen 5000" has a
    // good number but a second line, and that message must not be overwritten.
    if (!good && m_result.error.empty())
        fail("bad value for " + option_name(code) + ": '" + argument + "'");
    return good;
}

// Counts explicit choices only, so the default pty doesn't clash with a later --line. Repeating
// the same option, as in "--pty --pty", is refused as well.
bool CommandLineParser::choose_line(LineChoice choice)
{
    if (m_line_chosen)
        return fail("give one of --pty, --line and --tcp-listen");
    m_line_chosen = true;
    m_result.options.line = choice;
    return true;
}

bool CommandLineParser::take_mode(const char *word)
{
    if (m_mode_given)
        return fail(std::string("unexpected word '") + word + "'");
    const std::string_view mode(word);
    if (mode == "load")
        m_result.options.mode = Mode::load;
    else if (mode == "device")
        m_result.options.mode = Mode::device;
    else
        return fail(std::string("unknown mode '") + word + "': say load or device");
    m_mode_given = true;
    return true;
}

// Needs the mode and the complete m_seen, so it runs after both scans. The sets are walked in code
// order, not as typed: "load --after 5 --send f" complains about --send.
bool CommandLineParser::check_combination()
{
    const bool loading = m_result.options.mode == Mode::load;
    for (const int code : loading ? device_only : load_only)
        if (m_seen.count(code))
            return fail(option_name(code) +
                        (loading ? " belongs to device mode" : " belongs to load mode"));
    if (m_seen.count(option_send) && m_seen.count(option_pattern))
        return fail("give --send or --pattern, not both");
    return true;
}

// Returns false in every case so that a caller can record the error and give up in one statement.
bool CommandLineParser::fail(std::string text)
{
    m_result.outcome = ParseOutcome::error;
    m_result.error = std::move(text);
    return false;
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, char *argv[])
{
    return CommandLineParser().parse(argc, argv);
}

const char *usage_text() { return usage; }

}  // namespace unitsim
