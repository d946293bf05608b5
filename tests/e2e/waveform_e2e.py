#!/usr/bin/env python3
"""The trace's waveform against a UART decoder that nobody here wrote: serial-trace --vcd
writes the trace of a real run, sigrok-cli reads the file and decodes each TX and RX wire,
and the bytes it finds are exactly the trace's bytes in that direction, in order; a break
on TX is decoded as a break and nothing else. The runs: a tolvex load into the simulated
unit, a vantel capture from the simulated device with keys typed, and exchanges on the
simulated machine at 1200 baud 8N1, at 4800 7E1 and at 4800 8N2 (bytes both ways at once,
back to back, a modem change, a break).

sigrok-cli is one of the test packages (run.sh test installs it): a machine without it fails
this test rather than skipping it.

usage: waveform_e2e.py TOLVEX VANTEL UNITSIM SERIAL_TRACE TRACE_MAKER SAMPLE [unittest options]
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

import support
from support import TracedRuns, load_frame

SETTINGS = re.compile(r" (COM\d) +> settings (\d+) ([5-8])([NOEMS])(1|1\.5|2)$")
BYTES = re.compile(r" (COM\d) +([<>]) ((?:[0-9A-F]{2} )+)")
BREAK = re.compile(r" (COM\d) +> break on$")
PARITY = {"N": "none", "O": "odd", "E": "even", "M": "one", "S": "zero"}
# Two stop bits are checked as 1.5: the decoder's largest, which a next start bit too soon
# would break.
STOP_BITS = {"1": "1.0", "1.5": "1.5", "2": "1.5"}
ANNOTATION = re.compile(r"^(\d+)-(\d+) uart-1: (.*)$")


def traced(trace):
    """From the trace's own text: per port its settings, its bytes per direction and the
    number of breaks it sent."""
    ports = {}
    with open(trace, encoding="ascii") as f:
        for line in f:
            for pattern, kind in ((SETTINGS, "settings"), (BYTES, "bytes"), (BREAK, "break")):
                match = pattern.search(line)
                if match:
                    port = ports.setdefault(match.group(1),
                                            {"settings": None, ">": b"", "<": b"", "breaks": 0})
                    if kind == "settings":
                        port["settings"] = match.groups()[1:]
                    elif kind == "bytes":
                        port[match.group(2)] += bytes.fromhex(match.group(3))
                    else:
                        port["breaks"] += 1
    return ports


def decoded(vcd, wire, settings):
    """What sigrok's UART decoder finds on `wire` of the VCD file: the bytes, the number of
    breaks, and the warnings (a parity or frame error) that no break explains. A frame that
    lies within a break is part of the break, not a byte."""
    rate, data_bits, parity, stop_bits = settings
    decoder = (f"uart:baudrate={rate}:data_bits={data_bits}:parity={PARITY[parity]}:"
               f"stop_bits={STOP_BITS[stop_bits]}:rx={wire}")
    done = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", vcd, "-P", decoder,
                           "-A", "uart=rx-data:rx-break:rx-warnings:rx-parity-err",
                           "--protocol-decoder-samplenum"],
                          capture_output=True, text=True, timeout=120, check=True)
    data, breaks, warnings = [], [], []
    for line in done.stdout.splitlines():
        match = ANNOTATION.match(line)
        if not match:
            continue
        start, end, text = int(match.group(1)), int(match.group(2)), match.group(3)
        if text == "Break condition":
            breaks.append((start, end))
        elif re.fullmatch(r"[0-9A-F]{2}", text):
            data.append((start, int(text, 16)))
        else:
            warnings.append((start, text))

    def in_break(sample):
        return any(first <= sample <= last for first, last in breaks)

    found = bytes(value for start, value in data if not in_break(start))
    return found, len(breaks), [text for start, text in warnings if not in_break(start)]


class WaveformDecoded(TracedRuns):
    @classmethod
    def setUpClass(cls):
        cls.figures = []

    @classmethod
    def tearDownClass(cls):
        for case, figures in cls.figures:
            print(f"{case}: {figures}", file=sys.stderr)

    def setUp(self):
        self.assertIsNotNone(shutil.which("sigrok-cli"),
                             "sigrok-cli is not installed (run.sh test installs it)")
        super().setUp()

    def check_decoded(self, case):
        """Every port's TX and RX decoded from the waveform are the trace's bytes; returns
        the trace's ports."""
        vcd = os.path.join(self.dir.name, "line.vcd")
        subprocess.run([support.BINARIES["serial_trace"], "--vcd", vcd, self.trace],
                       check=True, timeout=60)
        ports = traced(self.trace)
        self.assertTrue(ports, "a trace with ports")
        compared = []
        for port, seen in sorted(ports.items()):
            for wire, direction in (("TX", ">"), ("RX", "<")):
                with self.subTest(port=port, wire=wire):
                    found, breaks, warnings = decoded(vcd, f"{port}_{wire}", seen["settings"])
                    self.assertEqual(found.hex(" "), seen[direction].hex(" "))
                    self.assertEqual(warnings, [])
                    self.assertEqual(breaks, seen["breaks"] if wire == "TX" else 0)
                    compared.append(f"{port} {wire} {len(found)} bytes, {breaks} breaks")
        self.figures.append((case, "; ".join(compared)))
        return ports

    def test_a_load_into_the_simulated_unit(self):
        self.load_sample()
        ports = self.check_decoded("tolvex load")
        with open(support.BINARIES["sample"], "rb") as f:
            self.assertEqual(ports["COM1"][">"], b"\0" + load_frame(f.read()))
        # As the README shows it: on an 80-column terminal, with wall-clock times.
        view = subprocess.run([support.BINARIES["serial_trace"], "--clock", self.trace],
                              capture_output=True, text=True, timeout=30, check=True,
                              env=dict(os.environ, COLUMNS="80")).stdout.splitlines()
        self.assertLessEqual(max(len(row) for row in view), 80)
        start = re.match(r"# serial line trace, start \S+T(\d\d:\d\d:\d\d\.\d{6})", view[0])
        self.assertIsNotNone(start, view[0])
        self.assertTrue(view[2].startswith(f"{start.group(1)} COM1 > settings 4800 8N1"),
                        view[2])

    def test_a_capture_from_the_simulated_device_with_keys_typed(self):
        self.capture_with_keys_typed(40)
        ports = self.check_decoded("vantel capture, keys typed")
        self.assertEqual(len(ports["COM2"]["<"]), 40)
        self.assertEqual(ports["COM2"][">"], b"\0hi")

    def test_exchanges_at_other_rates_and_formats(self):
        for rate, line_format in (("1200", "8N1"), ("4800", "7E1"), ("4800", "8N2")):
            with self.subTest(rate=rate, format=line_format):
                subprocess.run([support.BINARIES["trace_maker"], self.trace, rate, line_format],
                               check=True, timeout=60)
                ports = self.check_decoded(f"simulated machine {rate} {line_format}")
                self.assertEqual(ports["COM1"]["settings"][0], rate)
                self.assertEqual(ports["COM1"]["breaks"], 1)


if __name__ == "__main__":
    support.BINARIES.update(tolvex=sys.argv[1], vantel=sys.argv[2], unitsim=sys.argv[3],
                            serial_trace=sys.argv[4], trace_maker=sys.argv[5],
                            sample=sys.argv[6])
    unittest.main(argv=[sys.argv[0], *sys.argv[7:]])
