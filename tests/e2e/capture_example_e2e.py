#!/usr/bin/env python3
"""The README's capture example as written: `unitsim device --pattern 600 &`, then
`vantel -d capture.bin` with COM2 on the line it printed (COM1, COM3 and COM4 none).

Shows: the device stays on the line after its pattern, past its old one-second wind-down; the
keys typed into the terminal reach it and it shows each one as it comes, while the terminal
still runs; nothing reports a lost line; the capture holds the 600 bytes the screen showed;
the device ends by itself shortly after the terminal has ended.

usage: capture_example_e2e.py VANTEL UNITSIM [unittest options]
"""

import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import support
from support import TerminalSession, port_environment

PATTERN = 600
AFTER_THE_PATTERN = 1.5  # seconds: longer than the device's old wind-down of one second
DEVICE_AFTER_TERMINAL = 5.0  # seconds the device may take to end once the terminal has ended


class DeviceOutput:
    """unitsim's report lines as they come, read in the background."""

    def __init__(self, process):
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(process.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line.rstrip("\n"))

    def seen(self, start):
        return any(line.startswith(start) for line in self.lines)

    def wait_for(self, start, seconds, pump=None):
        """True when a line that begins with START has come within SECONDS; PUMP(seconds)
        keeps the terminal's screen read meanwhile."""
        deadline = time.monotonic() + seconds
        while not self.seen(start) and time.monotonic() < deadline:
            if pump:
                pump(0.02)
            try:
                self.lines.append(self._queue.get(timeout=0.05))
            except queue.Empty:
                pass
        return self.seen(start)

    def text(self):
        while not self._queue.empty():
            self.lines.append(self._queue.get())
        return "\n".join(self.lines)


class ReadmeCaptureExample(unittest.TestCase):
    def test_the_device_stays_shows_the_keys_and_ends_after_the_terminal(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        device = subprocess.Popen([support.BINARIES["unitsim"], "device", "--pattern", str(PATTERN)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(device.stdout.close)
        self.addCleanup(lambda: device.poll() is None and (device.kill(), device.wait()))
        first = device.stdout.readline()
        self.assertTrue(first.startswith("line: "), first)
        output = DeviceOutput(device)

        session = TerminalSession([support.BINARIES["vantel"], "-d", "capture.bin"],
                                  port_environment(COM2=first[len("line: "):].strip()),
                                  cwd=folder.name)
        self.addCleanup(session.close)
        self.assertTrue(output.wait_for(f"sent: {PATTERN} bytes in ", 20, session.pump),
                        output.text())
        session.pump(AFTER_THE_PATTERN)
        self.assertIsNone(device.poll(), "the device stays on the line:\n" + output.text())

        session.type(b"hi")
        for shown in ("received: 0x68 'h'", "received: 0x69 'i'"):
            self.assertTrue(output.wait_for(shown, 5, session.pump), output.text())
        self.assertIsNone(session.process.poll(), "each key is shown while the terminal runs")

        session.type(b"\x1b")
        self.assertEqual(session.finish(10), 0, session.stderr)
        ended = time.monotonic()
        try:
            status = device.wait(timeout=DEVICE_AFTER_TERMINAL)
        except subprocess.TimeoutExpired:
            self.fail("the device is still running after the terminal:\n" + output.text())
        self.assertLess(time.monotonic() - ended, DEVICE_AFTER_TERMINAL)
        self.assertEqual(status, 0, output.text())
        report = output.text()
        self.assertIn("the other side closed the line", report)
        self.assertIn("received after the lead byte: 2 bytes", report)
        self.assertNotIn("line failed", report)
        self.assertNotIn("line lost", session.stderr)

        with open(os.path.join(folder.name, "capture.bin"), "rb") as f:
            captured = f.read()
        self.assertEqual(len(captured), PATTERN)
        screen = session.screen.decode("utf-8", "replace").replace("\r", "").replace("\n", "")
        self.assertNotIn("line lost", screen)
        self.assertIn("".join(f"{byte:02x} " for byte in captured), screen,
                      "the screen shows the captured bytes in hex, in order")


if __name__ == "__main__":
    support.BINARIES.update(vantel=sys.argv[1], unitsim=sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
