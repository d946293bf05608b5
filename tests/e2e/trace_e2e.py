#!/usr/bin/env python3
"""The line trace of real runs, through the trace reader's side-by-side view (150 columns): a load against
the simulated unit (the settings, then the lead byte and the frame in the sent column, nothing
received), and a capture from the simulated device with keys typed (its bytes in the received
column, the lead byte and the keys in the sent one, in time order); the reader's time range
and port filter; a trace file that cannot be written is reported once and the run goes on.

usage: trace_e2e.py TOLVEX VANTEL UNITSIM SERIAL_TRACE SAMPLE_IMAGE [unittest options]
"""

import os
import subprocess
import sys
import unittest

import support
from support import TracedRuns, load_frame

PATTERN = 40


def view(trace, *options):
    """The reader's rows, the header and heading first."""
    done = subprocess.run([support.BINARIES["serial_trace"], "--width", "150", *options, trace],
                          capture_output=True, text=True, timeout=30, check=True)
    return done.stdout.splitlines()


def columns(rows):
    """Each row after the heading as (time, port, sent, received), cut where the heading
    puts the columns."""
    bar = rows[1].index("| < received")
    split = []
    for row in rows[2:]:
        time, port, sent, received = row[:11], row[12:16], row[17:bar], row[bar + 2:]
        split.append((float(time), port.strip(), sent.strip(), received.strip()))
    return split


def hex_bytes(cell):
    """The bytes of a column's cell ("E6 20 00  . ."), none for an event."""
    tokens = cell.split("  ")[0].split()
    if not tokens or not all(len(t) == 2 and all(c in "0123456789ABCDEF" for c in t)
                             for t in tokens):
        return b""
    return bytes(int(t, 16) for t in tokens)


class TraceOfRealRuns(TracedRuns):
    def test_load_shows_the_settings_the_lead_byte_and_the_frame_sent(self):
        self.load_sample()
        rows = view(self.trace)
        self.assertTrue(rows[0].startswith("# serial line trace, start "), rows[0])
        table = columns(rows)
        self.assertEqual([t for t, *_ in table], sorted(t for t, *_ in table), "in time order")
        self.assertEqual(table[0][1:], ("COM1", "settings 4800 8N1", ""))
        self.assertEqual(table[-1][1:], ("all", "program end", ""))
        self.assertEqual([received for *_, received in table if received], [])
        with open(support.BINARIES["sample"], "rb") as f:
            frame = b"\0" + load_frame(f.read())
        self.assertEqual(b"".join(hex_bytes(sent) for _, _, sent, _ in table), frame)
        for _, _, sent, _ in table:
            self.assertLessEqual(len(hex_bytes(sent)), 16)

        start, end = table[3][0], table[6][0]
        cut = columns(view(self.trace, "--from", f"{start:.6f}", "--to", f"{end:.6f}"))
        self.assertEqual(cut, [row for row in table if start <= row[0] <= end])
        self.assertEqual(columns(view(self.trace, "--port", "COM2")),
                         [row for row in table if row[1] == "all"])

    def test_capture_with_keys_typed_shows_both_directions_in_time_order(self):
        self.capture_with_keys_typed(PATTERN)
        with open(os.path.join(self.dir.name, "capture.bin"), "rb") as f:
            captured = f.read()
        self.assertEqual(len(captured), PATTERN)
        table = columns(view(self.trace))
        self.assertEqual([t for t, *_ in table], sorted(t for t, *_ in table), "in time order")
        self.assertEqual(table[0][1:], ("COM2", "settings 4800 8N1", ""))
        received = b"".join(hex_bytes(cell) for *_, cell in table)
        sent_rows = [(time, hex_bytes(cell)) for time, _, cell, _ in table if hex_bytes(cell)]
        self.assertEqual(received, captured)
        self.assertEqual(b"".join(data for _, data in sent_rows), b"\0hi")
        last_received = max(time for time, *_, cell in table if hex_bytes(cell))
        first_key = next(time for time, data in sent_rows if b"h" in data)
        self.assertLess(sent_rows[0][0], last_received, "the lead byte before the pattern ends")
        self.assertGreater(first_key, last_received, "the keys after the pattern")
        self.assertEqual(table[-1][1:], ("all", "program end", ""))

    def test_a_trace_that_cannot_be_written_is_reported_once_and_the_run_goes_on(self):
        self.trace = os.path.join(self.dir.name, "no-such-folder", "line.trace")
        session = self.load_sample()
        message = f"trace {self.trace}: cannot be written (No such file or directory)"
        self.assertEqual(session.stderr.count(message), 1, session.stderr)


if __name__ == "__main__":
    support.BINARIES.update(tolvex=sys.argv[1], vantel=sys.argv[2], unitsim=sys.argv[3],
                            serial_trace=sys.argv[4], sample=sys.argv[5])
    unittest.main(argv=[sys.argv[0], *sys.argv[6:]])
