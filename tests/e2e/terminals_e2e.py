#!/usr/bin/env python3
"""merlak and vantel end to end: the real binaries on a pseudo-terminal screen and keyboard,
with a pseudo-terminal pair or the simulated device as the far end of COM2.

usage: terminals_e2e.py MERLAK VANTEL UNITSIM SAMPLE_IMAGE [unittest options]
"""

import os
import signal
import sys
import tempfile
import termios
import unittest

import support
from support import LinePeer, TerminalSession, Unitsim, port_environment

RATES = {"merlak": termios.B1200, "vantel": termios.B4800}


def screen_text(screen):
    # The program writes CR LF; the pseudo-terminal's own output processing adds a CR.
    return screen.replace(b"\r\r\n", b"\r\n").decode("utf-8", "replace")


class TerminalRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.capture = os.path.join(self.dir.name, "capture.bin")

    def start(self, program, line_path, *args):
        session = TerminalSession([support.BINARIES[program], *args],
                                  port_environment(COM2=line_path))
        self.addCleanup(session.close)
        return session

    def captured(self):
        with open(self.capture, "rb") as f:
            return f.read()

    def check_line_keys_and_capture(self, program, data, expected_screen):
        peer = LinePeer()
        self.addCleanup(peer.close)
        session = self.start(program, peer.path, "-d", self.capture)
        peer.read_for(10, until=lambda got: len(got) >= 1)
        self.assertEqual(bytes(peer.received), b"\x00", "the lead byte comes first")
        ispeed, cflag = peer.settings()
        self.assertEqual(ispeed, RATES[program])
        self.assertEqual(cflag & (termios.CSIZE | termios.CSTOPB | termios.PARENB), termios.CS8)

        peer.write(data)
        session.pump(0.2 + len(data) * 10 / (1200 if program == "merlak" else 4800))
        session.type(b"xy\rz")
        peer.read_for(3, until=lambda got: len(got) >= 4)
        session.type(b"\x1b")
        status = session.finish(10)
        self.assertEqual(status, 0, session.stderr)
        self.assertEqual(bytes(peer.received), b"\x00xyz", "typed keys go out, Enter does not")
        self.assertEqual(self.captured(), data)
        text = screen_text(session.screen)
        self.assertIn("Адрес вашего используемого порта COM2 - 2F8", text)
        self.assertIn(expected_screen, text)
        self.assertNotIn("xy", text, "typed keys are never shown")
        self.assertTrue(session.settings_restored())

    def test_vantel_shows_hex_captures_and_sends_keys(self):
        data = bytes(range(0x00, 0x14))
        expected = ("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \r\n"
                    "10 11 12 13 \r\n")  # the last line break is the typed Enter
        self.check_line_keys_and_capture("vantel", data, expected)

    def test_merlak_shows_groups_captures_and_sends_keys(self):
        data = b"abcdefgh"
        self.check_line_keys_and_capture("merlak", data, "abc def gh\r\n")

    def test_ctrl_c_writes_the_capture_from_the_device(self):
        with open(support.BINARIES["sample"], "rb") as f:
            sample = f.read()
        for program in ("vantel", "merlak"):
            with self.subTest(program=program):
                count = 300 if program == "vantel" else 60
                source = os.path.join(self.dir.name, "source.bin")
                with open(source, "wb") as f:
                    f.write(sample[:count])
                device = Unitsim("device", "--send", source, "--quiet", "300")
                self.addCleanup(device.stop)
                session = self.start(program, device.path, self.capture)
                report = device.report(30)
                session.pump(0.3)
                session.signal(signal.SIGINT)
                status = session.finish(10)
                self.assertEqual(status, 0, session.stderr)
                self.assertEqual(self.captured(), sample[:count], report)
                self.assertTrue(session.settings_restored())


if __name__ == "__main__":
    support.BINARIES.update(merlak=sys.argv[1], vantel=sys.argv[2], unitsim=sys.argv[3],
                            sample=sys.argv[4])
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]])
