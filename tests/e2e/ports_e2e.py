#!/usr/bin/env python3
"""Ports end to end: the real programs and the lines behind their COM ports.

A loader and a terminal side by side with both variables set; a line that is some process's
controlling terminal, or that another program holds in exclusive use, refused and left as it
was; a network server that is down at start-up; ports given by a port file. Every port is set
by a variable or by a port file in a temporary folder, so the probe never runs and no real
serial port is touched.

usage: ports_e2e.py TOLVEX MERLAK UNITSIM SAMPLE_IMAGE [unittest options]
"""

import fcntl
import os
import pty
import select
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import support
from support import LinePeer, TerminalSession, Unitsim, port_environment

TIOCGEXCL = 0x80045440  # asks whether a terminal is in exclusive use
PORT_FAILED = 6  # the programs' exit status when the serial port cannot be opened


def exclusive(fd):
    return int.from_bytes(fcntl.ioctl(fd, TIOCGEXCL, bytes(4)), sys.byteorder) != 0


def nothing_arrives(fd, seconds=0.3):
    ready, _, _ = select.select([fd], [], [], seconds)
    return not ready


def unused_tcp_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]  # nobody listens once it is closed


class Ports(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.config = os.path.join(self.dir.name, "config")

    def env(self, unset=(), **ports):
        """COM1..COM4 as given (none otherwise, or unset when named in `unset`); the user's
        own port file is never read."""
        env = port_environment(**ports)
        for name in unset:
            del env[name]
        env["XDG_CONFIG_HOME"] = self.config
        env["HOME"] = self.dir.name
        return env

    def image_file(self, size=300):
        path = os.path.join(self.dir.name, "image.bin")
        with open(path, "wb") as f:
            f.write(bytes((i * 37 + 11) & 0xFF for i in range(size)))
        return path

    def run_tolvex(self, env, seconds=20):
        session = TerminalSession([support.BINARIES["tolvex"], self.image_file()], env)
        try:
            status = session.finish(seconds)
        finally:
            session.close()
        return status, session.stderr

    def test_loader_and_terminal_run_side_by_side_with_both_variables_set(self):
        unit = Unitsim("load", "--quiet", "300", "--wait", "20000")
        terminal_line = LinePeer()
        self.addCleanup(terminal_line.close)
        env = self.env(COM1=unit.path, COM2=terminal_line.path)
        terminal = TerminalSession([support.BINARIES["merlak"], "-d"], env)
        self.addCleanup(terminal.close)
        terminal_line.read_for(10, until=lambda got: len(got) >= 1)  # its lead byte: it runs

        status, loader_errors = self.run_tolvex(env, 30)
        self.assertEqual(status, 0, loader_errors)
        self.assertIn("verdict: frame verified", unit.report())

        terminal_line.write(b"abc")
        self.assertTrue(terminal.wait_for_screen(b"abc", 5), terminal.screen)
        terminal.type(b"\x1b")
        self.assertEqual(terminal.finish(10), 0, terminal.stderr)
        for errors in (loader_errors, terminal.stderr):
            self.assertNotIn("held by another program", errors)

    def test_a_process_controlling_terminal_is_refused_with_the_process_named(self):
        master, slave = pty.openpty()
        self.addCleanup(support.close_quietly, master, slave)
        path = os.ttyname(slave)
        before = termios.tcgetattr(slave)

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        owner = subprocess.Popen(["sleep", "60"], stdin=slave, stdout=slave, stderr=slave,
                                 preexec_fn=own_terminal)
        self.addCleanup(owner.wait)
        self.addCleanup(owner.kill)

        status, errors = self.run_tolvex(self.env(COM1=path))
        self.assertEqual(status, PORT_FAILED, errors)
        self.assertIn(f"COM1={path}: in use as the terminal of process {owner.pid} (sleep)",
                      errors)
        self.assertTrue(nothing_arrives(master), "no byte reached that terminal")
        self.assertEqual(termios.tcgetattr(slave), before)

    def test_the_programs_own_terminal_is_refused_under_any_name(self):
        session = TerminalSession([support.BINARIES["tolvex"], self.image_file()],
                                  self.env(COM1="/dev/tty"))
        try:
            status = session.finish(20)
            restored = session.settings_restored()
        finally:
            session.close()
        self.assertEqual(status, PORT_FAILED, session.stderr)
        self.assertIn(f"COM1=/dev/tty: in use as the terminal of process {session.process.pid}"
                      " (tolvex)", session.stderr)
        self.assertTrue(restored, "the user's terminal left as it was")

    def test_another_holders_exclusive_use_is_respected_and_left_set(self):
        peer = LinePeer()
        self.addCleanup(peer.close)
        fcntl.ioctl(peer.slave, termios.TIOCEXCL)
        status, errors = self.run_tolvex(self.env(COM1=peer.path))
        self.assertEqual(status, PORT_FAILED, errors)
        self.assertIn(f"COM1={peer.path}: held by another program (in exclusive use)", errors)
        self.assertTrue(exclusive(peer.slave), "the holder's flag stays set")
        self.assertTrue(nothing_arrives(peer.master))

    def test_a_network_server_down_at_start_up_makes_the_port_absent_at_once(self):
        port = unused_tcp_port()
        for kind in ("tcp", "rfc2217"):
            with self.subTest(kind=kind):
                value = f"{kind}:127.0.0.1:{port}"
                started = time.monotonic()
                status, errors = self.run_tolvex(self.env(COM1=value))
                took = time.monotonic() - started
                self.assertEqual(status, PORT_FAILED, errors)
                self.assertIn(f"COM1={value}: cannot connect: Connection refused", errors)
                self.assertNotIn("retrying", errors)
                self.assertLess(took, 5, "absent, not retried byte by byte")

    def write_port_file(self, text):
        path = os.path.join(self.config, "serial-tools", "ports")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_a_port_file_gives_the_ports_no_variable_sets(self):
        from_file = LinePeer()
        from_variable = LinePeer()
        self.addCleanup(from_file.close)
        self.addCleanup(from_variable.close)
        path = self.write_port_file(f"# the unit's line\nCOM1={from_file.path}\nnonsense\n"
                                    "COM3=tcp:host\n")
        status, errors = self.run_tolvex(self.env(unset=("COM1", "COM3")))
        self.assertEqual(status, 0, errors)
        from_file.read_for(5, until=lambda got: len(got) >= 2)
        self.assertEqual(bytes(from_file.received[:2]), b"\x00\xe6")
        self.assertIn(f"{path}:3: not a NAME=VALUE line", errors)
        self.assertNotIn("COM3", errors, "a port the program does not open says nothing")

        status, errors = self.run_tolvex(self.env(unset=("COM3",), COM1=from_variable.path))
        self.assertEqual(status, 0, errors)
        from_variable.read_for(5, until=lambda got: len(got) >= 2)
        self.assertEqual(bytes(from_variable.received[:2]), b"\x00\xe6")
        self.assertTrue(nothing_arrives(from_file.master), "the variable overrides the file")

    def test_a_bad_port_file_line_leaves_its_port_absent_naming_file_and_line(self):
        path = self.write_port_file("\nCOM1=tcp:host\n")
        status, errors = self.run_tolvex(self.env(unset=("COM1",)))
        self.assertEqual(status, PORT_FAILED, errors)
        self.assertIn(f"{path}:2: COM1=tcp:host: no port (HOST:PORT)", errors)


if __name__ == "__main__":
    support.BINARIES.update(tolvex=sys.argv[1], merlak=sys.argv[2], unitsim=sys.argv[3],
                            sample=sys.argv[4])
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]])
