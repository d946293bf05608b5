#!/usr/bin/env python3
"""serial-trace on traces written here: the view within 80 columns and side by side on a wide
terminal, wall-clock times, the time and port filters, files that are no trace refused, a
file of two runs read run by run, and the waveform's bits, time unit and wires, to the tick.

usage: serial_trace_test.py SERIAL_TRACE TRACE_MAKER VERSION [unittest options]
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

PROGRAM = MAKER = VERSION = None

# 10000 baud: a bit lasts 100 us, an 8N1 or 7E1 character 1 ms.
TRACE = """\
# serial line trace, start 2027-01-01T23:59:59.500000+01:00
   0.000000 COM1 > settings 10000 8N1
   0.000000 COM1 > DTR on RTS on
   0.002000 COM1 > 0F                                              |.|
   0.003000 COM2 > settings 10000 7E1
   0.004000 COM1 < 0F F0 41 42 43 44 45 46 47 48 49 4A 4B 7C 4D 4E |..ABCDEFGHIJK|MN|
   0.004500 COM1 < 0F                                              |.|
   0.005000 COM2 > 03                                              |.|
   0.006000 COM2 > 01                                              |.|
   0.030000 COM1 > break on
   0.032000 COM1 > break off
   0.040000 COM1 < CTS on DSR off RI off DCD on
   0.600000 COM1 > 30 31                                           |01|
   0.650000 all  > 312 events lost
   0.700000 all  > program end
"""
RECEIVED = bytes.fromhex("0F F0 41 42 43 44 45 46 47 48 49 4A 4B 7C 4D 4E 0F")


def run(*args, stdin=None, env=None):
    """serial-trace's exit status, output and error output."""
    done = subprocess.run([PROGRAM, *args], input=stdin, capture_output=True, text=True,
                          timeout=30, env=env)
    return done.returncode, done.stdout, done.stderr


def hex_tokens(rows, direction):
    """The bytes of the rows of one direction, in the one-below-the-other view (a row that
    goes on a trace line's bytes has no time, but its direction)."""
    found = bytearray()
    for row in rows:
        match = re.match(r"^.{11} .{4} ([<>]) ((?:[0-9A-F]{2} ?)+)(?:  |$)", row)
        if match and match.group(1) == direction:
            found += bytes.fromhex(match.group(2))
    return bytes(found)


def vcd_changes(text):
    """A VCD's time unit and each wire's changes after its first values, by name."""
    names, changes, time, in_dump = {}, {}, 0, False
    for line in text.splitlines():
        var = re.match(r"^\$var wire 1 (\S+) (\S+) \$end$", line)
        if var:
            names[var.group(1)] = var.group(2)
            changes[var.group(2)] = []
        elif line == "$dumpvars":
            in_dump = True
        elif line == "$end":
            in_dump = False
        elif line.startswith("#"):
            time = int(line[1:])
        elif not in_dump and line[:1] in "01xz" and line[1:] in names:
            changes[names[line[1:]]].append((time, line[0]))
    unit = re.search(r"\$timescale (.*) \$end", text).group(1)
    return unit, changes, time


class View(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.trace = self.file("line.trace", TRACE)

    def file(self, name, text, mode="w"):
        path = os.path.join(self.dir.name, name)
        with open(path, mode) as f:
            f.write(text)
        return path

    def test_every_view_fits_80_columns_and_keeps_each_byte_in_order(self):
        for options in ([], ["--hex"], ["--ascii"], ["--clock"], ["--clock", "--hex"]):
            with self.subTest(options=options):
                status, out, err = run("--width", "80", *options, self.trace)
                self.assertEqual((status, err), (0, ""))
                rows = out.splitlines()
                self.assertLessEqual(max(len(row) for row in rows), 80, out)
                self.assertRegex(out, r"all  >? ?312 events lost", "a sink's lost lines are shown")
                if "--ascii" in options:
                    self.assertIn("..ABCDEF", out)
                elif "--clock" not in options:
                    self.assertEqual(hex_tokens(rows, "<"), RECEIVED)
                    self.assertEqual(hex_tokens(rows, ">"), bytes.fromhex("0F 03 01 30 31"))

    def test_a_wide_terminal_shows_sent_left_and_received_right(self):
        status, out, _ = run("--width", "150", self.trace)
        self.assertEqual(status, 0)
        rows = out.splitlines()
        bar = rows[1].index(" | < received")
        sent = next(row for row in rows if row.startswith("   0.002000"))
        received = next(row for row in rows if row.startswith("   0.004000"))
        self.assertEqual(sent[17:bar].split()[0], "0F")
        self.assertEqual(sent[bar:].strip(), "|")
        self.assertEqual(received[17:bar].strip(), "")
        self.assertTrue(received[bar + 3:].startswith("0F F0 41"), received)
        self.assertIn("..ABCDEFGHIJK|MN", received, "the text is shown whatever it holds")

    def test_the_width_is_the_terminals_or_columns(self):
        for columns, side_by_side in (("80", False), ("200", True)):
            with self.subTest(columns=columns):
                env = dict(os.environ, COLUMNS=columns)
                _, out, _ = run(self.trace, env=env)
                self.assertEqual(" | < received" in out, side_by_side)
                self.assertLessEqual(max(len(row) for row in out.splitlines()), int(columns))

    def test_clock_shows_the_wall_clock_time_of_each_row(self):
        _, out, _ = run("--width", "80", "--clock", self.trace)
        rows = out.splitlines()
        self.assertEqual(rows[0], TRACE.splitlines()[0], "the run's header first")
        self.assertTrue(rows[2].startswith("23:59:59.500000 COM1 > settings 10000 8N1"))
        self.assertIn("00:00:00.100000 COM1 > 30 31", out, "past midnight")
        self.assertIn("23:59:59.504000 COM1 < 0F F0", out)

    def test_from_to_and_port_keep_their_rows(self):
        _, out, _ = run("--width", "80", "--from", "0.004", "--to", "0.04", "--port", "COM1",
                        self.trace)
        rows = out.splitlines()[2:]
        times = [row[:11].strip() for row in rows if row[:11].strip()]
        self.assertEqual(times, ["0.004000", "0.004500", "0.030000", "0.032000", "0.040000"])
        _, out, _ = run("--width", "80", "--port", "COM2", self.trace)
        self.assertEqual([row.split()[1] for row in out.splitlines()[2:]],
                         ["COM2", "COM2", "COM2", "all", "all"])

    def test_a_file_that_is_no_trace_is_refused(self):
        cases = [
            ("text", "hello\nworld\n", "not a line trace"),
            ("binary", "\x00\x01\x7fELF\x02", "not a line trace"),
            ("empty", "", "empty, no line trace in it"),
            ("headless", TRACE.split("\n", 1)[1], "not a line trace"),
            ("bad header", "# serial line trace, start yesterday\n", "not a line trace"),
            ("no such time", "# serial line trace, start 2027-13-01T00:00:00.000000+00:00\n",
             "not a line trace"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                status, out, err = run(self.file(name, text))
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertIn(message, err)
        status, out, err = run(os.path.join(self.dir.name, "missing"))
        self.assertEqual((status, out), (1, ""))
        self.assertIn("No such file or directory", err)

    def test_a_line_that_is_none_is_named_and_the_rest_shown(self):
        lines = TRACE.splitlines(keepends=True)
        lines.insert(4, "   0.002500 COM1 > settings fast\n")
        lines.insert(6, "\x1b[2J garbage\n")
        status, out, err = run("--width", "80", self.file("bad", "".join(lines)))
        self.assertEqual(status, 1)
        self.assertEqual(err.splitlines(), [f"serial-trace: {self.dir.name}/bad:5: not a line "
                                            "of a trace",
                                            f"serial-trace: {self.dir.name}/bad:7: not a line "
                                            "of a trace"])
        self.assertNotIn("\x1b", out)
        self.assertEqual(hex_tokens(out.splitlines(), "<"), RECEIVED)

    def test_standard_input_is_read_when_no_file_is_given(self):
        status, out, _ = run("--width", "80", stdin=TRACE)
        self.assertEqual(status, 0)
        self.assertEqual(hex_tokens(out.splitlines(), "<"), RECEIVED)

    def test_help_and_version(self):
        status, out, _ = run("--version")
        self.assertEqual((status, out), (0, f"serial-trace {VERSION}\n"))
        status, out, _ = run("--help")
        self.assertEqual(status, 0)
        for option in ("--from", "--to", "--port", "--hex", "--ascii", "--clock", "--vcd",
                       "--run", "--width", "exit status"):
            self.assertIn(option, out)
        self.assertLessEqual(max(len(line) for line in out.splitlines()), 80)
        for wrong in (["--bogus"], ["--port", "COM5"], ["--vcd", "-", "--from", "1"],
                      ["--hex", "--ascii"]):
            with self.subTest(wrong=wrong):
                status, out, err = run(*wrong, os.devnull)
                self.assertEqual((status, out), (2, ""))
                self.assertIn("usage: serial-trace", err)


class SeveralRuns(unittest.TestCase):
    """Two traces of the simulated machine, one after the other in one file."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        parts = []
        for rate, line_format in (("1200", "8N1"), ("4800", "7E1")):
            path = os.path.join(self.dir.name, f"{rate}.trace")
            subprocess.run([MAKER, path, rate, line_format], check=True, timeout=30)
            with open(path) as f:
                parts.append(f.read())
        self.parts = parts
        self.trace = os.path.join(self.dir.name, "both.trace")
        with open(self.trace, "w") as f:
            f.write("".join(parts))

    def test_each_run_is_shown_under_its_header_with_its_own_rows(self):
        status, out, err = run("--width", "80", self.trace)
        self.assertEqual((status, err), (0, ""))
        runs = out.split("\n\n")
        self.assertEqual(len(runs), 2)
        for shown, part in zip(runs, self.parts):
            alone = run("--width", "80", self.file_of(part))[1]
            self.assertEqual(shown.rstrip("\n"), alone.rstrip("\n"))
            self.assertEqual(shown.splitlines()[0], part.splitlines()[0])
        self.assertIn("settings 1200 8N1", runs[0])
        self.assertIn("settings 4800 7E1", runs[1])

    def file_of(self, text):
        path = os.path.join(self.dir.name, "part.trace")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_run_picks_one_and_the_waveform_needs_it(self):
        _, out, _ = run("--width", "80", "--run", "2", self.trace)
        self.assertEqual(out.splitlines()[0], self.parts[1].splitlines()[0])
        self.assertNotIn("1200", out)
        status, _, err = run("--vcd", "-", self.trace)
        self.assertEqual(status, 1)
        self.assertIn("the file holds 2 runs: choose one with --run N", err)
        status, out, _ = run("--vcd", "-", "--run", "1", self.trace)
        self.assertEqual(status, 0)
        self.assertIn("$timescale 1 us $end", out)
        status, _, err = run("--run", "3", self.trace)
        self.assertEqual(status, 1)
        self.assertIn("no run 3: the file holds 2", err)


class Waveform(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def vcd(self, text, *options):
        path = os.path.join(self.dir.name, "line.trace")
        with open(path, "w") as f:
            f.write(text)
        out = os.path.join(self.dir.name, "line.vcd")
        status, _, err = run("--vcd", out, *options, path)
        self.assertEqual((status, err), (0, ""))
        with open(out) as f:
            return vcd_changes(f.read())

    def test_each_bit_stands_at_its_time_least_significant_first(self):
        unit, wires, _ = self.vcd(TRACE)
        self.assertEqual(unit, "1 us")
        # 0F sent, its stop bit ending at 2 ms: start bit at 1 ms, ones, zeros, stop bit;
        # then a break from 30 to 32 ms; 30 31 back to back from 599 ms.
        self.assertEqual(wires["COM1_TX"][:6], [(1000, "0"), (1100, "1"), (1500, "0"),
                                                (1900, "1"), (30000, "0"), (32000, "1")])
        self.assertEqual(wires["COM1_TX"][6], (599000, "0"))
        # 7E1: 03 has two ones, its parity bit 0; 01 has one, its parity bit 1.
        self.assertEqual(wires["COM2_TX"], [(4000, "0"), (4100, "1"), (4300, "0"),
                                            (4900, "1"), (5000, "0"), (5100, "1"),
                                            (5200, "0"), (5800, "1")])

    def test_a_byte_never_starts_before_the_one_before_it_has_ended(self):
        _, wires, _ = self.vcd(TRACE)
        rx = wires["COM1_RX"]
        # 0F ends at 4 ms, F0 follows back to back, and so on; the line at 4.5 ms cannot
        # start before the 16 bytes before it have ended, at 19 ms.
        self.assertEqual(rx[:6], [(3000, "0"), (3100, "1"), (3500, "0"), (3900, "1"),
                                  (4000, "0"), (4500, "1")])
        starts = [time for time, level in rx if level == "0" and (time - 3000) % 1000 == 0]
        self.assertEqual(starts, [3000 + 1000 * n for n in range(17)])
        self.assertEqual(rx[-3:], [(19100, "1"), (19500, "0"), (19900, "1")])

    def test_the_modem_lines_are_wires_unknown_until_shown(self):
        _, wires, end = self.vcd(TRACE)
        self.assertEqual(wires["COM1_DTR"], [])  # on from time 0: its first value below
        self.assertEqual(wires["COM1_CTS"], [(40000, "1")])
        self.assertEqual(wires["COM1_DSR"], [(40000, "0")])
        self.assertEqual(wires["COM2_DTR"], [])
        self.assertGreaterEqual(end, 700100, "the waveform runs past the program's end")
        unit, ports_only, _ = self.vcd(TRACE, "--port", "COM2")
        self.assertEqual(sorted(ports_only), sorted(f"COM2_{wire}" for wire in
                                                    ("TX", "RX", "DTR", "RTS", "CTS", "DSR",
                                                     "DCD", "RI")))

    def first_values(self, text):
        """The wires' first values, by name, and the VCD's comment."""
        path = os.path.join(self.dir.name, "line.trace")
        with open(path, "w") as f:
            f.write(text)
        _, out, _ = run("--vcd", "-", path)
        dump = out.split("$dumpvars\n", 1)[1].split("$end", 1)[0].split()
        codes = dict(re.findall(r"\$var wire 1 (\S+) (\S+) \$end", out))
        return ({codes[value[1:]]: value[0] for value in dump},
                re.search(r"\$comment (.*) \$end", out).group(1))

    def test_the_first_values_and_time_0(self):
        first, comment = self.first_values(TRACE)
        self.assertEqual([first[name] for name in ("COM1_TX", "COM1_RX", "COM1_DTR",
                                                   "COM1_CTS", "COM2_DTR")],
                         ["1", "1", "1", "x", "x"], "DTR on from the start, CTS unknown")
        self.assertEqual(comment, "time 0 is the run's start")
        # A byte sent at once started before the run's first event: time 0 is one bit
        # before its start bit, which leaves the line idle first.
        _, comment = self.first_values(TRACE.splitlines()[0] + "\n"
                                       "   0.000000 COM1 > settings 10000 8N1\n"
                                       "   0.000500 COM1 > 41" + " " * 46 + "|A|\n")
        self.assertEqual(comment, "time 0 is 0.000600000 s before the run's start")

    def test_the_time_unit_fits_the_fastest_rate(self):
        for rates, unit in ((["300"], "10 us"), (["1200"], "1 us"), (["4800"], "1 us"),
                            (["115200"], "10 ns"), (["1200", "115200"], "10 ns")):
            with self.subTest(rates=rates):
                lines = [TRACE.splitlines()[0]]
                lines += [f"   0.00000{n} COM{n + 1} > settings {rate} 8N1"
                          for n, rate in enumerate(rates)]
                self.assertEqual(self.vcd("\n".join(lines) + "\n")[0], unit)

    def test_bytes_before_any_settings_are_refused(self):
        path = os.path.join(self.dir.name, "line.trace")
        with open(path, "w") as f:
            f.write(TRACE.splitlines()[0] + "\n   0.001000 COM3 < 41"
                    "                                              |A|\n")
        status, out, err = run("--vcd", "-", path)
        self.assertEqual((status, out), (1, ""))
        self.assertIn("COM3: bytes at 0.001000 s before the line's settings", err)


if __name__ == "__main__":
    PROGRAM, MAKER, VERSION = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]])
