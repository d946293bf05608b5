#!/usr/bin/env python3
"""Break requests in pairs, end to end: vantel captures from a pseudo-terminal pair and gets
two of SIGINT, SIGTERM and SIGHUP, back to back or a second apart, with and without -d. A
request that comes within a second of the first counts as the same one, so the capture is
written in full every time; a second request a second after a first that has not ended the
program (its screen output held up) ends it at once, the terminal and the line put back.
Every other signal that ends a process ends the program at once, with the same restore; a
file-size signal is the one that does not (the write over the limit fails and is reported).

usage: signals_e2e.py VANTEL [unittest options]
"""

import concurrent.futures
import fcntl
import os
import re
import signal
import socket
import struct
import sys
import tempfile
import termios
import time
import unittest

import support
from support import LinePeer, TerminalSession, finish_in_time, port_environment, pump_for

BREAKS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
DATA = bytes((i * 29 + 3) & 0xFF for i in range(1200))  # 2.5 s at 4800 baud
RUNS_AT_ONCE = 8


class Run:
    """One program given two break requests; what the test looks at afterwards."""

    def __init__(self, directory, first, second, gap, shown, held):
        self.first, self.second, self.gap, self.shown, self.held = first, second, gap, shown, held
        self.capture = os.path.join(directory, f"{first}-{second}-{gap}-{shown}-{held}.bin")

    def name(self):
        return (f"{signal.Signals(self.first).name} then {signal.Signals(self.second).name}, "
                f"{'back to back' if self.gap == 0 else f'{self.gap} s apart'}, "
                f"{'-d' if self.shown else 'no -d'}{', screen held' if self.held else ''}")

    def __call__(self):
        peer = LinePeer()
        self.line_before = termios.tcgetattr(peer.slave)
        argv = [support.BINARIES["vantel"], *(["-d"] if self.shown else []), self.capture]
        session = TerminalSession(argv, port_environment(COM2=peer.path))
        try:
            peer.read_for(10, until=lambda got: len(got) >= 1)
            peer.write(DATA)
            pump_for(session, 0.8)
            if self.held:
                termios.tcflow(session.slave, termios.TCOOFF)  # the screen takes nothing more
                pump_for(session, 0.3)
            session.signal(self.first)
            if self.gap:
                pump_for(session, self.gap)
            if session.process.poll() is None:
                session.signal(self.second)
            self.running_after = None
            if self.held:
                pump_for(session, 0.5)
                self.running_after = session.process.poll() is None
                termios.tcflow(session.slave, termios.TCOON)
            started = time.monotonic()
            self.status = finish_in_time(session, 10)
            self.took = time.monotonic() - started
            self.screen = bytes(session.screen)
            self.terminal_restored = session.settings_restored()
            self.line_after = termios.tcgetattr(peer.slave)
            self.stderr = session.stderr
        finally:
            session.close()
            peer.close()
        return self

    def captured(self):
        if not os.path.exists(self.capture):
            return None
        with open(self.capture, "rb") as f:
            return f.read()

    def shown_bytes(self):
        return re.findall(rb"\b([0-9a-f]{2}) ", self.screen.split(b"2F8", 1)[1])


class BreakRequestPairs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def run_all(self, runs):
        with concurrent.futures.ThreadPoolExecutor(RUNS_AT_ONCE) as pool:
            return list(pool.map(lambda run: run(), runs))

    def test_a_pair_of_requests_keeps_every_captured_byte(self):
        runs = [Run(self.dir.name, first, second, gap, shown, False)
                for first in BREAKS for second in BREAKS for gap in (0, 1) for shown in (True, False)]
        for run in self.run_all(runs):
            with self.subTest(run.name()):
                self.assertEqual(run.status, 0, run.stderr)
                taken = run.captured()
                self.assertIsNotNone(taken, "the capture was written")
                self.assertGreater(len(taken), 100)
                self.assertLess(len(taken), len(DATA), "the request ended the run")
                self.assertEqual(taken, DATA[:len(taken)])
                if run.shown:
                    self.assertEqual(len(run.shown_bytes()), len(taken),
                                     "every byte shown is in the file")
                self.assertTrue(run.terminal_restored, "the user's terminal")
                self.assertEqual(run.line_after, run.line_before, "the line")

    def test_a_stuck_program_ends_at_the_second_request_a_second_later(self):
        runs = [Run(self.dir.name, first, second, gap, True, True)
                for first, second in ((signal.SIGTERM, signal.SIGHUP), (signal.SIGINT, signal.SIGINT))
                for gap in (0, 1.2)]
        for run in self.run_all(runs):
            with self.subTest(run.name()):
                if run.gap == 0:
                    # The second request was the same one: the program waited for its screen,
                    # then ended as on Esc with the whole capture.
                    self.assertTrue(run.running_after, "a request within the second is the same")
                    self.assertEqual(run.status, 0, run.stderr)
                    taken = run.captured()
                    self.assertEqual(taken, DATA[:len(taken)])
                    self.assertGreater(len(taken), 100)
                else:
                    self.assertFalse(run.running_after, "the second request ended it")
                    self.assertEqual(run.status, -run.second, "ended as the signal ends it")
                self.assertTrue(run.terminal_restored, "the user's terminal")
                self.assertEqual(run.line_after, run.line_before, "the line")


TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int): is the tty in exclusive use


def in_exclusive_use(fd):
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0\0\0\0"))[0] != 0


# Every signal whose default action ends the process, but the break requests and SIGPIPE.
ENDING = (signal.SIGQUIT, signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE,
          signal.SIGILL, signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGXCPU,
          signal.SIGVTALRM, signal.SIGPROF, signal.SIGSYS, signal.SIGTRAP, signal.SIGPWR,
          signal.SIGSTKFLT, signal.SIGIO)


def with_file_size_limit(limit, argv):
    """argv run with RLIMIT_FSIZE at `limit` bytes and SIGXFSZ at its default action (this
    interpreter ignores it, and an ignored signal would stay ignored across the exec)."""
    code = ("import os, resource, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_DFL); "
            f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit})); "
            "os.execv(sys.argv[1], sys.argv[1:])")
    return [sys.executable, "-c", code, *argv]


class EndingSignals(unittest.TestCase):
    """Ctrl-\\, the fatal signals and every other signal that ends a process end the program
    as they would, with the terminal and the line put back from the handler: their settings,
    and the line's exclusive use cleared."""

    def test_each_ending_signal_puts_the_terminal_and_the_line_back(self):
        for number in ENDING:
            with self.subTest(signal=signal.Signals(number).name):
                peer = LinePeer()
                self.addCleanup(peer.close)
                line_before = termios.tcgetattr(peer.slave)
                session = TerminalSession([support.BINARIES["vantel"], "-d"],
                                          port_environment(COM2=peer.path))
                self.addCleanup(session.close)
                peer.read_for(10, until=lambda got: len(got) >= 1)
                peer.write(DATA[:200])
                pump_for(session, 0.3)
                self.assertTrue(in_exclusive_use(peer.slave), "taken for the program alone")
                session.signal(number)
                status = finish_in_time(session, 5)

                self.assertEqual(status, -number, session.stderr)
                self.assertTrue(session.settings_restored(), "the user's terminal")
                self.assertEqual(termios.tcgetattr(peer.slave), line_before, "the line")
                self.assertFalse(in_exclusive_use(peer.slave), "exclusive use cleared")

    def test_a_file_size_signal_does_not_end_the_run(self):
        # SIGXFSZ is what the kernel sends when the capture goes over the file-size limit: it
        # is ignored, so that write fails and is reported; one sent from outside changes nothing.
        peer = LinePeer()
        self.addCleanup(peer.close)
        line_before = termios.tcgetattr(peer.slave)
        capture = os.path.join(self.dir.name, "limited.bin")
        session = TerminalSession(with_file_size_limit(300, [support.BINARIES["vantel"], capture]),
                                  port_environment(COM2=peer.path))
        self.addCleanup(session.close)
        peer.read_for(10, until=lambda got: len(got) >= 1)
        peer.write(DATA[:600])
        pump_for(session, 0.6)
        session.signal(signal.SIGXFSZ)
        pump_for(session, 0.3)
        self.assertIsNone(session.process.poll(), "still running after SIGXFSZ")
        session.type(b"\x1b")
        status = finish_in_time(session, 10)

        self.assertEqual(status, 2, "the capture could not be written in full: " + session.stderr)
        with open(capture, "rb") as f:
            self.assertEqual(f.read(), DATA[:300], "as much as the limit allows")
        self.assertTrue(session.settings_restored(), "the user's terminal")
        self.assertEqual(termios.tcgetattr(peer.slave), line_before, "the line")

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_quit_does_not_wait_for_a_server_that_never_closes(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        session = TerminalSession([support.BINARIES["vantel"], "-d"],
                                  port_environment(COM2=f"rfc2217:127.0.0.1:{port}"))
        self.addCleanup(session.close)
        listener.settimeout(10)
        connection, _ = listener.accept()
        self.addCleanup(connection.close)
        connection.sendall(bytes([255, 253, 44]))  # IAC DO COM-PORT: port control agreed
        pump_for(session, 0.5)
        session.signal(signal.SIGQUIT)
        started = time.monotonic()
        status = finish_in_time(session, 5)
        # The orderly close would linger a quarter of a second for the server to close its side.
        self.assertLess(time.monotonic() - started, 0.3)
        self.assertEqual(status, -signal.SIGQUIT)
        self.assertTrue(session.settings_restored(), "the user's terminal")


if __name__ == "__main__":
    support.BINARIES.update(vantel=sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]])
