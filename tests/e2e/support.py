"""Helpers for the end-to-end tests: the real programs on pseudo-terminals.

A program under test gets a pseudo-terminal as its controlling terminal, standard input and
standard output (the user's terminal), and the far end of its serial line is either a
pseudo-terminal pair that the test reads and writes itself, or the simulated unit `unitsim`.
Every COMn variable is set by the test; no real serial port is touched.
"""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

BINARIES = {}  # name -> path, filled from the command line by each test module


def close_quietly(*fds):
    """Closes each descriptor; one already closed (or never valid) is passed over."""
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


def port_environment(**ports):
    """COM1..COM4 set to `none` unless given."""
    env = dict(os.environ)
    for n in range(1, 5):
        env[f"COM{n}"] = ports.get(f"COM{n}", "none")
    env.setdefault("LANG", "C.UTF-8")
    env["LC_ALL"] = "C.UTF-8"
    env.pop("SERIAL_SCREEN", None)  # the screen as users see it, in the locale
    return env


def cpu_seconds(pid):
    """User and system time of a running process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pump_for(session, seconds):
    """Takes what reaches a session's screen for `seconds` and no longer, output going on or
    not (TerminalSession.pump goes on while output does)."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([session.master], [], [], max(0.0, min(0.02, left)))
        if ready:
            try:
                session.screen += os.read(session.master, 65536)
            except OSError:
                return
        if left <= 0:
            return


def wait_or_kill(process, seconds, pump):
    """Waits up to `seconds` for `process` to end, calling `pump` (the time of one step) all
    the while; kills it if it has not ended by then."""
    deadline = time.monotonic() + seconds
    while process.poll() is None and time.monotonic() < deadline:
        pump(0.05)
    if process.poll() is None:
        process.kill()


def finish_in_time(session, seconds):
    """Waits for a session's program to end, taking its screen meanwhile in steps that end on
    time even while output goes on; its status (killed after `seconds`)."""
    wait_or_kill(session.process, seconds, lambda step: pump_for(session, 0.02))
    pump_for(session, 0.05)
    status = session.process.wait()
    session.stderr = session.process.stderr.read().decode("utf-8", "replace")
    return status


class LinePeer:
    """The far end of a serial line: a raw pseudo-terminal pair; the program gets the slave path."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.received = bytearray()
        self.times = []  # arrival time of each received byte (approximate, per read)

    def settings(self):
        """(ispeed, cflag) as the program left the line, read from the pair."""
        attrs = termios.tcgetattr(self.slave)
        return attrs[4], attrs[2]

    def read_for(self, seconds, until=None):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if until and until(self.received):
                return
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if ready:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    return
                now = time.monotonic()
                self.received += data
                self.times += [now] * len(data)

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        close_quietly(self.master, self.slave)


class PeerBehindALink:
    """The far end of a line: a pseudo-terminal pair behind a symlink in `directory`. It is lost
    when its master is closed (a pty cannot come back then), and comes back as a new pair
    under the same link."""

    def __init__(self, directory):
        self.link = os.path.join(directory, "line")
        self.peer = LinePeer()
        os.symlink(self.peer.path, self.link)

    def lose(self):
        os.close(self.peer.master)  # the slave hangs up; its /dev/pts entry goes away

    def come_back(self):
        self.peer.close()
        self.peer = LinePeer()
        os.symlink(self.peer.path, self.link + ".new")
        os.replace(self.link + ".new", self.link)

    def close(self):
        self.peer.close()


class TerminalSession:
    """A program running on a pseudo-terminal as its user's terminal."""

    def __init__(self, argv, env, cwd=None):
        self.master, slave = pty.openpty()
        self.slave_path = os.ttyname(slave)
        self.before = termios.tcgetattr(slave)
        self.screen = bytearray()

        def become_session_leader():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                                        env=env, cwd=cwd, preexec_fn=become_session_leader)
        self.slave = slave  # kept open, so the settings can be compared after the program

    def type(self, data):
        os.write(self.master, data)

    def pump(self, seconds=0.0):
        deadline = time.monotonic() + seconds
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if ready:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    data = b""
                self.screen += data
            if time.monotonic() >= deadline and not ready:
                return

    def wait_for_screen(self, text, seconds):
        deadline = time.monotonic() + seconds
        while text not in self.screen and time.monotonic() < deadline:
            self.pump(0.05)
        return text in self.screen

    def signal(self, number):
        self.process.send_signal(number)

    def finish(self, seconds=10):
        wait_or_kill(self.process, seconds, self.pump)
        self.pump(0.1)
        status = self.process.wait()
        self.stderr = self.process.stderr.read().decode("utf-8", "replace")
        return status

    def settings_restored(self):
        return termios.tcgetattr(self.slave) == self.before

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        close_quietly(self.master, self.slave)


class Unitsim:
    """The simulated unit or device on a pseudo-terminal pair of its own."""

    def __init__(self, *args):
        self.process = subprocess.Popen([BINARIES["unitsim"], *args, "--pty"], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        first = self.process.stdout.readline()
        assert first.startswith("line: "), first
        self.path = first[len("line: "):].strip()

    def report(self, seconds=20):
        try:
            out, _ = self.process.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.process.send_signal(signal.SIGTERM)
            out, _ = self.process.communicate(timeout=5)
        return out

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.report(5)


def frame_checksum(image):
    """The load frame's checksum, from its definition: every byte but the last adds as
    byte * 0x0101 with the low byte's carry; the last adds into the low byte only."""
    low = high = 0
    for i, byte in enumerate(image):
        carry = 1 if low + byte > 0xFF else 0
        low = (low + byte) & 0xFF
        if i == len(image) - 1:
            break
        high = (high + byte + carry) & 0xFF
    return high << 8 | low


def load_frame(image, begin=0x2000):
    end = begin + len(image) - 1
    checksum = frame_checksum(image)
    return bytes([0xE6, begin >> 8, begin & 0xFF, end >> 8, end & 0xFF]) + image + \
        bytes([0xE6, checksum >> 8, checksum & 0xFF])


def shows_bytes(session, count, seconds):
    """True once the terminal's screen shows COUNT bytes in hex, within SECONDS."""
    deadline = time.monotonic() + seconds
    while len(re.findall(rb"[0-9a-f]{2} ", session.screen)) < count:
        if time.monotonic() > deadline:
            return False
        session.pump(0.05)
    return True


class TracedRuns(unittest.TestCase):
    """Runs of the real programs against the simulated unit, each traced to `self.trace` in a
    folder of the test's own."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.trace = os.path.join(self.dir.name, "line.trace")

    def environment(self, **ports):
        env = port_environment(**ports)
        env["SERIAL_TRACE"] = self.trace
        return env

    def load_sample(self):
        """tolvex loads the sample into the simulated unit, which verifies the frame; the
        session, for what the program wrote."""
        unit = Unitsim("load", "--quiet", "300", "--wait", "20000")
        session = TerminalSession([BINARIES["tolvex"], BINARIES["sample"]],
                                  self.environment(COM1=unit.path))
        try:
            self.assertEqual(session.finish(30), 0, session.stderr)
            self.assertIn("verdict: frame verified", unit.report())
        finally:
            session.close()
        return session

    def capture_with_keys_typed(self, count):
        """vantel -d captures COUNT bytes of the simulated device's pattern into capture.bin,
        then "hi" is typed and Esc ends the run."""
        device = Unitsim("device", "--pattern", str(count))
        session = TerminalSession([BINARIES["vantel"], "-d", "capture.bin"],
                                  self.environment(COM2=device.path), cwd=self.dir.name)
        try:
            self.assertTrue(shows_bytes(session, count, 20), session.screen[-200:])
            session.pump(0.3)
            session.type(b"hi")
            session.pump(0.5)
            session.type(b"\x1b")
            self.assertEqual(session.finish(10), 0, session.stderr)
        finally:
            session.close()
            device.stop()


def russian_locale():
    """The environment that makes ru_RU.UTF-8 available, or None when it cannot be had."""
    installed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout
    if any(name.lower() in ("ru_ru.utf8", "ru_ru.utf-8") for name in installed.split()):
        return {}
    folder = tempfile.mkdtemp(prefix="locales-")
    made = subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8",
                           os.path.join(folder, "ru_RU.UTF-8")], capture_output=True, timeout=60)
    if not os.path.isdir(os.path.join(folder, "ru_RU.UTF-8")):
        shutil.rmtree(folder, ignore_errors=True)
        print(made.stderr.decode(errors="replace"))
        return None
    return {"LOCPATH": folder}


def main_in_russian_locale(locale_env, unittest_argv):
    """Runs the module's tests with ru_RU.UTF-8 to be had (LOCPATH into LOCALE_ENV when it is
    made here, removed after) and exits with their result; exits 77 (skipped) when the locale
    cannot be made."""
    made = russian_locale()
    if made is None:
        print("SKIP: no Russian UTF-8 locale: localedef could not make ru_RU.UTF-8")
        sys.exit(77)
    locale_env.update(made)
    try:
        program = unittest.main(argv=unittest_argv, exit=False)
    finally:
        if "LOCPATH" in made:
            shutil.rmtree(made["LOCPATH"], ignore_errors=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)
