#!/usr/bin/env python3
"""Faults and bad input, end to end: lines that vanish and come back, termination signals, a
closed output pipe, input files that misbehave and random bytes from the line.

usage: faults_e2e.py TOLVEX MERLAK VANTEL [unittest options]
"""

import os
import pty
import random
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import support
from support import (LinePeer, PeerBehindALink, TerminalSession, cpu_seconds, load_frame,
                     port_environment, pump_for)

# CPU time a program may use in the seconds its line is down: a fraction of the wall time, far
# below what a loop that spins on the dead line would use.
IDLE_WINDOW = 1.5
IDLE_CPU_LIMIT = 0.3


def screen_text(screen):
    # The program writes CR LF; the pseudo-terminal's own output processing adds a CR.
    return screen.replace(b"\r\r\n", b"\r\n").decode("utf-8", "replace")


def logged_text(text, name):
    """A console text as a pipe gets it in C.UTF-8: the program's code page 866 shown in UTF-8,
    a line feed alone. The file name is given in UTF-8 and printed by the program as it is, so
    its bytes are shown as the code page 866 glyphs they are."""
    return (text + name.encode().decode("cp866") + "\n").encode()


class StderrWatch:
    """Reads a running program's standard error as it comes."""

    def __init__(self, session):
        self.session = session
        self.text = ""

    def wait_for(self, pattern, seconds):
        deadline = time.monotonic() + seconds
        while not re.search(pattern, self.text) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.session.process.stderr], [], [], 0.02)
            if ready:
                self.text += os.read(self.session.process.stderr.fileno(), 4096).decode(
                    "utf-8", "replace")
            pump_for(self.session, 0)
        return re.search(pattern, self.text) is not None

    def all(self):
        """Everything written, once the session has finished."""
        return self.text + self.session.stderr


class PtyPeer(PeerBehindALink):
    """A line whose far end is a pseudo-terminal pair behind a symlink, as the fault cases
    drive it: it vanishes, and comes back as a new pair under the same link."""

    def __init__(self, directory):
        super().__init__(directory)
        self.value = self.link
        self.before = b""

    def connect(self, seconds):
        pass

    def write(self, data):
        self.peer.write(data)

    def read_for(self, seconds, until=None):
        self.peer.read_for(seconds, until)

    @property
    def received(self):
        return bytes(self.peer.received)

    def vanish(self):
        self.before = self.received
        self.lose()

    def come_back(self, seconds):
        super().come_back()


class TcpPeer:
    """A raw TCP serial server on 127.0.0.1: accepts the program, drops it together with the
    listening socket (so reconnecting is refused), listens again on the same port."""

    def __init__(self, directory):
        self.listener = None
        self.port = 0
        self.listen()
        self.value = f"tcp:127.0.0.1:{self.port}"
        self.connection = None
        self.buffer = bytearray()
        self.before = b""

    def listen(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]

    def connect(self, seconds):
        self.listener.settimeout(seconds)
        self.connection, _ = self.listener.accept()
        self.connection.setblocking(False)

    def write(self, data):
        self.connection.sendall(data)

    def read_for(self, seconds, until=None):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not (until and until(self.buffer)):
            ready, _, _ = select.select([self.connection], [], [], 0.02)
            if ready:
                data = self.connection.recv(4096)
                if not data:
                    return
                self.buffer += data

    @property
    def received(self):
        return bytes(self.buffer)

    def vanish(self):
        self.before = self.received
        self.buffer = bytearray()
        self.connection.close()
        self.listener.close()

    def come_back(self, seconds):
        self.listen()
        self.connect(seconds)

    def close(self):
        for sock in (self.connection, self.listener):
            if sock:
                sock.close()


PEERS = {"pseudo-terminal": PtyPeer, "tcp": TcpPeer}


class LineVanishes(unittest.TestCase):
    """The far end goes away in the middle of a run and comes back two seconds later."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def start(self, argv, kind, port):
        peer = PEERS[kind](self.dir.name)
        self.addCleanup(peer.close)
        session = TerminalSession(argv, port_environment(**{port: peer.value}))
        self.addCleanup(session.close)
        peer.connect(10)
        return peer, session, StderrWatch(session)

    def line_down_and_back(self, peer, session, watch, port, while_down=None):
        """Takes the line away, checks the report and the idle CPU, brings it back."""
        peer.vanish()
        self.assertTrue(watch.wait_for(rf"{port}=.*: line lost \(.*\); retrying", 5), watch.text)
        start = cpu_seconds(session.process.pid)
        if while_down:
            while_down()
        pump_for(session, IDLE_WINDOW)
        self.assertLess(cpu_seconds(session.process.pid) - start, IDLE_CPU_LIMIT,
                        "no spinning while the line is down")
        peer.come_back(10)
        self.assertTrue(watch.wait_for(rf"{port}=.*: line back", 5), watch.text)

    def check_reports(self, watch, port):
        reports = watch.all()
        self.assertEqual(len(re.findall(rf"^{port}=\S+: line lost \(.+\); retrying$", reports,
                                        re.M)), 1, reports)
        self.assertEqual(len(re.findall(rf"^{port}=\S+: line back$", reports, re.M)), 1, reports)

    def test_terminal_capture_keeps_the_bytes_before_and_after(self):
        capture = os.path.join(self.dir.name, "capture.bin")
        first, second = bytes(range(0x00, 0x28)), bytes(range(0xFF, 0xD7, -1))
        for kind in PEERS:
            with self.subTest(line=kind):
                peer, session, watch = self.start(
                    [support.BINARIES["vantel"], "-d", capture], kind, "COM2")
                peer.read_for(10, until=lambda got: len(got) >= 1)
                peer.write(first)
                self.assertTrue(session.wait_for_screen(b"27 ", 10), session.screen)

                self.line_down_and_back(peer, session, watch, "COM2",
                                        while_down=lambda: session.type(b"qr"))
                peer.write(second)
                self.assertTrue(session.wait_for_screen(b"d8 ", 10), session.screen)
                session.type(b"k")
                peer.read_for(5, until=lambda got: b"k" in got)
                session.type(b"\x1b")
                status = session.finish(10)

                self.assertEqual(status, 0, watch.all())
                self.assertEqual(peer.before, b"\x00", "the lead byte, nothing else")
                # The UART holds the first key typed while the line is down in its transmit
                # register and sends it when the line is back; the next one cannot be sent.
                self.assertEqual(peer.received, b"qk")
                with open(capture, "rb") as f:
                    self.assertEqual(f.read(), first + second)
                self.check_reports(watch, "COM2")
                self.assertTrue(session.settings_restored())

    def test_sender_reports_the_bytes_it_could_not_send(self):
        image = bytes((i * 73 + 5) & 0xFF for i in range(700))
        path = os.path.join(self.dir.name, "image.bin")
        with open(path, "wb") as f:
            f.write(image)
        expected = b"\x00" + load_frame(image)
        for kind in PEERS:
            with self.subTest(line=kind):
                peer, session, watch = self.start([support.BINARIES["tolvex"], path], kind,
                                                  "COM1")
                peer.read_for(10, until=lambda got: len(got) >= 150)
                self.line_down_and_back(peer, session, watch, "COM1")
                peer.read_for(20, until=lambda got: got.endswith(expected[-3:]))
                status = session.finish(10)

                self.assertEqual(status, 3, watch.all())
                text = screen_text(session.screen)
                found = re.search(r"\rОшибка передачи - не передано байтов: (\d+)\r\n$", text)
                self.assertIsNotNone(found, text[-80:])
                self.assertNotIn("O.K.", text)
                failed = int(found.group(1))
                self.assertGreaterEqual(failed, 1)
                # What the unit gets: the bytes before the loss; maybe a few that were on their
                # way as the line went; the one the UART held in its transmit register while
                # the line was down; the failed ones missing; the rest of the frame.
                self.assertTrue(expected.startswith(peer.before))
                rest = len(peer.received) - 1
                self.assertTrue(expected.endswith(peer.received[1:]))
                held = len(expected) - rest - failed - 1
                self.assertEqual(peer.received[0], expected[held])
                self.assertIn(held - len(peer.before), range(0, 8))
                self.check_reports(watch, "COM1")
                self.assertTrue(session.settings_restored())


class BreakSignals(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.capture = os.path.join(self.dir.name, "capture.bin")
        self.data = bytes((i * 29 + 3) & 0xFF for i in range(1200))

    def captured(self):
        with open(self.capture, "rb") as f:
            return f.read()

    def test_termination_signal_mid_capture_keeps_every_byte_taken(self):
        for number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal.Signals(number).name):
                peer = LinePeer()
                self.addCleanup(peer.close)
                line_before = termios.tcgetattr(peer.slave)
                session = TerminalSession([support.BINARIES["vantel"], "-d", self.capture],
                                          port_environment(COM2=peer.path))
                self.addCleanup(session.close)
                peer.read_for(10, until=lambda got: len(got) >= 1)
                peer.write(self.data)  # 2.5 s at 4800 baud: the signal comes in the middle
                pump_for(session, 0.8)
                session.signal(number)
                status = session.finish(10)

                self.assertEqual(status, 0, session.stderr)
                shown = re.findall(rb"\b([0-9a-f]{2}) ", session.screen.split(b"2F8", 1)[1])
                taken = self.captured()
                self.assertGreater(len(taken), 100)
                self.assertLess(len(taken), len(self.data), "the signal ended the run")
                self.assertEqual(taken, self.data[:len(taken)])
                self.assertEqual(len(shown), len(taken), "every byte shown is in the file")
                self.assertTrue(session.settings_restored(), "the user's terminal")
                self.assertEqual(termios.tcgetattr(peer.slave), line_before, "the line")

    def test_closed_output_pipe_ends_the_run_as_esc(self):
        peer = LinePeer()
        self.addCleanup(peer.close)
        keyboard_master, keyboard = pty.openpty()
        self.addCleanup(os.close, keyboard_master)
        self.addCleanup(os.close, keyboard)
        keyboard_before = termios.tcgetattr(keyboard)
        line_before = termios.tcgetattr(peer.slave)
        reader, writer = os.pipe()
        process = subprocess.Popen([support.BINARIES["vantel"], "-d", self.capture],
                                   stdin=keyboard, stdout=writer, stderr=subprocess.PIPE,
                                   env=port_environment(COM2=peer.path))
        os.close(writer)
        os.close(reader)  # nobody reads what the program shows
        try:
            peer.read_for(10, until=lambda got: len(got) >= 1)
            peer.write(self.data[:600])
            _, errors = process.communicate(timeout=10)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 0, errors)
        taken = self.captured()
        # Redirected output goes in 512-byte blocks: the first block write finds the pipe closed
        # after about 512 / 3 bytes shown, and the run ends there.
        self.assertGreater(len(taken), 100)
        self.assertLess(len(taken), 600)
        self.assertEqual(taken, self.data[:len(taken)])
        self.assertEqual(termios.tcgetattr(keyboard), keyboard_before)
        self.assertEqual(termios.tcgetattr(peer.slave), line_before)


def short_reading_file():
    """A file whose length says more than a read delivers: a sysfs attribute reports a page
    and gives a few bytes."""
    for path in ("/sys/kernel/warn_count", "/sys/kernel/mm/transparent_hugepage/enabled",
                 "/sys/kernel/profiling", "/sys/kernel/kexec_loaded", "/sys/power/state"):
        try:
            with open(path, "rb") as f:
                length = f.seek(0, os.SEEK_END)
                f.seek(0)
                if 0 < length <= 55288 and len(f.read()) < length:
                    return path
        except OSError:
            continue
    return None


class BadInputFiles(unittest.TestCase):
    """Each bad input gets its message with the name as given, status 4, nothing on the line."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def run_tolvex(self, name):
        peer = LinePeer()
        self.addCleanup(peer.close)
        result = subprocess.run([support.BINARIES["tolvex"], name], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=10,
                                env=port_environment(COM1=peer.path))
        peer.read_for(0.3)
        return result, bytes(peer.received)

    def test_each_bad_input_gets_its_message(self):
        directory = os.path.join(self.dir.name, "каталог с пробелами")
        os.mkdir(directory)
        fifo = os.path.join(self.dir.name, "канал")
        os.mkfifo(fifo)
        cases = [
            ("directory", directory, "Ошибка открытия файла "),
            ("fifo, no writer", fifo, "Ошибка открытия файла "),
            ("missing, blanks and Cyrillic", os.path.join(self.dir.name, "Мой образ  v2.bin"),
             "Ошибка открытия файла "),
            ("shorter than its length", short_reading_file(), "Ошибка чтения файла "),
        ]
        for what, name, message in cases:
            with self.subTest(what):
                if name is None:
                    self.skipTest("no file here reports more than it delivers")
                result, on_line = self.run_tolvex(name)
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertEqual(result.stdout, logged_text(message, name))
                self.assertEqual(on_line, b"", "nothing is sent")


def visible_characters(screen):
    return [c for c in screen.decode("utf-8", "replace") if c not in "\a\b\r\n"]


class RandomLineBytes(unittest.TestCase):
    def test_no_line_byte_reaches_the_screen_as_a_control(self):
        rng = random.Random(20240601)
        data = bytearray(range(256)) * 9
        rng.shuffle(data)
        data = bytes(data)
        with tempfile.TemporaryDirectory() as directory:
            capture = os.path.join(directory, "capture.bin")
            peer = LinePeer()
            self.addCleanup(peer.close)
            session = TerminalSession([support.BINARIES["merlak"], "-d", capture],
                                      port_environment(COM2=peer.path))
            self.addCleanup(session.close)
            peer.read_for(10, until=lambda got: len(got) >= 1)
            self.assertTrue(session.wait_for_screen(b"2F8\r\r\n", 5), session.screen)
            header_end = len(session.screen)
            peer.write(data)
            # Each byte is one glyph, or a control of its own (BEL, BS, CR, LF); groups of
            # three are separated by a blank, every nineteenth by a line break instead.
            groups = len(data) // 3
            glyphs = len([b for b in data if b not in b"\a\b\r\n"]) + groups - groups // 19
            deadline = time.monotonic() + 10 + len(data) * 10 / 1200
            while (len(visible_characters(session.screen[header_end:])) < glyphs and
                   time.monotonic() < deadline):
                session.pump(0.2)
            session.type(b"\x1b")
            status = session.finish(10)
            with open(capture, "rb") as f:
                taken = f.read()

        self.assertEqual(status, 0, session.stderr)
        self.assertEqual(taken, data)
        text = session.screen.decode("utf-8")  # strict: nothing but well-formed characters
        controls = sorted({c for c in text if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0} -
                          set("\a\b\r\n"))
        self.assertEqual(controls, [], "no escape or control byte reaches the screen")
        self.assertEqual(len(visible_characters(session.screen[header_end:])), glyphs)
        self.assertTrue(session.settings_restored())


if __name__ == "__main__":
    support.BINARIES.update(tolvex=sys.argv[1], merlak=sys.argv[2], vantel=sys.argv[3])
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]])
