#!/usr/bin/env python3
"""tolvex end to end: the real binary loading images over pseudo-terminal pairs.

usage: tolvex_e2e.py TOLVEX UNITSIM SAMPLE_IMAGE [unittest options]
"""

import os
import sys
import tempfile
import termios
import unittest

import support
from support import LinePeer, TerminalSession, Unitsim, load_frame, port_environment

CHAR_TIME_4800 = 10 / 4800
# The machine may run this far ahead of the host's clock, so a load may end that much early.
MACHINE_LEAD = 0.016


class TolvexLoad(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def image_file(self, image):
        path = os.path.join(self.dir.name, "image.bin")
        with open(path, "wb") as f:
            f.write(image)
        return path

    def test_sample_image_arrives_whole_and_verified_at_4800_8n1(self):
        saved = os.path.join(self.dir.name, "received.img")
        unit = Unitsim("load", "--quiet", "300", "--wait", "20000", "--save", saved)
        session = TerminalSession([support.BINARIES["tolvex"], support.BINARIES["sample"]],
                                  port_environment(COM1=unit.path))
        try:
            status = session.finish(30)
            report = unit.report()
        finally:
            session.close()
        self.assertEqual(status, 0, session.stderr)
        self.assertIn("verdict: frame verified", report)
        self.assertIn("line settings: 4800 8N1", report)
        with open(support.BINARIES["sample"], "rb") as f, open(saved, "rb") as g:
            self.assertEqual(f.read(), g.read())
        # The program writes CR LF; the pseudo-terminal's own output processing adds a CR.
        screen = session.screen.replace(b"\r\r\n", b"\r\n")
        self.assertTrue(screen.endswith(b"\r99%\rO.K.\r\n"), screen[-40:])

    def test_line_carries_lead_byte_and_frame_at_the_line_rate(self):
        image = bytes((i * 37 + 11) & 0xFF for i in range(300))
        peer = LinePeer()
        session = TerminalSession([support.BINARIES["tolvex"], self.image_file(image)],
                                  port_environment(COM1=peer.path))
        expected = b"\x00" + load_frame(image)
        try:
            peer.read_for(20, until=lambda got: len(got) >= 10)
            ispeed, cflag = peer.settings()  # as the program set it; restored when it ends
            peer.read_for(20, until=lambda got: len(got) >= len(expected))
            status = session.finish(10)
        finally:
            session.close()
            peer.close()
        self.assertEqual(status, 0, session.stderr)
        self.assertEqual(bytes(peer.received), expected)
        self.assertEqual(ispeed, termios.B4800)
        self.assertEqual(cflag & (termios.CSIZE | termios.CSTOPB | termios.PARENB), termios.CS8)
        # From the first byte to the last: one character time each, never faster than the
        # line but for the machine's lead, which a pseudo-terminal's peer sees at once; a line
        # that stalls is slower by far. (How close to the line's time a load comes is a figure
        # of the benchmarks: a busy host's late wake-up is not a fault.)
        ideal = (len(expected) - 1) * CHAR_TIME_4800
        measured = peer.times[-1] - peer.times[0]
        self.assertGreaterEqual(measured, ideal - MACHINE_LEAD - CHAR_TIME_4800)
        self.assertLess(measured, ideal * 1.25)

    def test_esc_typed_on_the_terminal_stops_the_transfer(self):
        image = bytes(range(256)) * 8
        peer = LinePeer()
        session = TerminalSession([support.BINARIES["tolvex"], self.image_file(image)],
                                  port_environment(COM1=peer.path))
        try:
            peer.read_for(20, until=lambda got: len(got) >= 100)
            session.type(b"\x1b")
            at_esc = len(peer.received)
            status = session.finish(10)
            restored = session.settings_restored()
            peer.read_for(0.3)
        finally:
            session.close()
            peer.close()
        self.assertEqual(status, 9, "an aborted transfer")
        self.assertIn("Передача прервана...".encode("utf-8"), session.screen)
        self.assertNotIn(b"O.K.", session.screen)
        # A lone Esc is told from a key sequence by a 50 ms pause, about 24 characters at
        # 4800 baud; the transfer stops within that and a few bytes more.
        self.assertLess(len(peer.received) - at_esc, 40)
        self.assertTrue(restored)


if __name__ == "__main__":
    support.BINARIES.update(tolvex=sys.argv[1], unitsim=sys.argv[2], sample=sys.argv[3])
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]])
