#!/usr/bin/env python3
"""The files the programs write and read, on the real binaries: the capture and the trace
opened safely in a sticky folder that anyone may write (other users' links and files are
made by giving them away, which takes root: those cases are skipped otherwise); a trace
that never holds the machine up (a FIFO without a reader, a reader that stops, standard
error into a pipe nobody drains); runs added to one trace file and a file per run; and the
port file checked before it is read.

usage: files_e2e.py VANTEL UNITSIM [unittest options]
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
import threading
import time
import unittest

import support
from support import port_environment

ESC = b"\x1b"
FOLDER_OWNER = 4201  # uids of nobody on this machine: neither ours nor each other's
OTHER_USER = 4202
F_SETPIPE_SZ = 1031


def needs_root(test):
    return unittest.skipUnless(os.geteuid() == 0, "giving files away takes root")(test)


class Session:
    """vantel on a pseudo-terminal as its user's terminal; standard error into a pipe that
    is read as the run goes (or, with drained=False, not at all until the end)."""

    def __init__(self, argv, env, cwd=None, drained=True, stderr_size=None):
        self.master, slave = pty.openpty()
        read_end, write_end = os.pipe()
        if stderr_size:
            fcntl.fcntl(write_end, F_SETPIPE_SZ, stderr_size)
        self.stderr_fd, self.drained = read_end, drained
        self.stderr = b""

        def become_session_leader():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=write_end,
                                        env=env, cwd=cwd, preexec_fn=become_session_leader)
        os.close(slave)
        os.close(write_end)
        os.set_blocking(self.stderr_fd, False)

    def pump(self, seconds):
        """Takes the screen, and standard error when it is drained, for `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            watched = [self.master] + ([self.stderr_fd] if self.drained else [])
            ready, _, _ = select.select(watched, [], [], max(0.0, min(0.05, deadline - time.monotonic())))
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    data = b""
                if fd == self.stderr_fd:
                    self.stderr += data
            if time.monotonic() >= deadline:
                return

    def wait_for_stderr(self, text, seconds):
        deadline = time.monotonic() + seconds
        while text not in self.stderr and time.monotonic() < deadline and self.process.poll() is None:
            self.pump(0.1)
        return text in self.stderr

    def type(self, data):
        os.write(self.master, data)

    def finish(self, seconds):
        """The status, or None when the program had not ended within `seconds` (it is
        killed then)."""
        deadline = time.monotonic() + seconds
        while self.process.poll() is None and time.monotonic() < deadline:
            self.pump(0.05)
        status = self.process.poll()
        if status is None:
            self.process.kill()
            self.process.wait()
        self.drained = True
        self.pump(0.1)
        return status

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        support.close_quietly(self.master, self.stderr_fd)


class FilesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.shared = self.path("shared")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)  # as /tmp
        self.own = self.path("own")
        os.mkdir(self.own)
        self.target = self.path("own/target")
        self.put(self.target, b"precious")

    def path(self, name):
        return os.path.join(self.dir.name, name)

    @staticmethod
    def put(path, data):
        with open(path, "wb") as f:
            f.write(data)

    @staticmethod
    def content(path):
        with open(path, "rb") as f:
            return f.read()

    def link(self, name, target, owner=None):
        os.symlink(target, name)
        if owner is not None:
            os.lchown(name, owner, -1)

    def run_vantel(self, args, seconds=10, env=None, **ports):
        """vantel on a loop-back plug (unless COM2 is given), ended by Esc once it runs;
        (status, standard error)."""
        env = env or port_environment(**{"COM2": "loop", **ports})
        session = Session([support.BINARIES["vantel"], *args], env, cwd=self.dir.name)
        try:
            session.pump(0.5)
            if session.process.poll() is None:
                session.type(ESC)
            status = session.finish(seconds)
            return status, session.stderr.decode("utf-8", "replace")
        finally:
            session.close()


class CaptureInASharedFolder(FilesTest):
    """The capture follows a link in a sticky world-writable folder only when it is ours or
    the folder owner's, and writes no other user's file there; a refusal is status 4."""

    def capture(self, name):
        return self.run_vantel([name])

    @needs_root
    def test_links_are_followed_for_the_caller_and_the_folder_owner_only(self):
        os.chown(self.shared, FOLDER_OWNER, -1)
        cases = [("callers", None, 0), ("folder_owners", FOLDER_OWNER, 0),
                 ("another_users", OTHER_USER, 4)]
        for name, owner, expected in cases:
            with self.subTest(name):
                self.put(self.target, b"precious")
                link = os.path.join(self.shared, name)
                self.link(link, self.target, owner)
                status, stderr = self.capture(link)
                self.assertEqual(status, expected, stderr)
                if expected == 0:
                    self.assertEqual(self.content(self.target), b"\0", "the lead byte, looped back")
                else:
                    self.assertEqual(self.content(self.target), b"precious")
                    self.assertEqual(stderr.count(
                        f"{link}: not opened for writing: {link} is another user's link in a "
                        "sticky folder that anyone may write: not followed"), 1, stderr)

    @needs_root
    def test_another_users_file_there_is_not_written(self):
        victim = os.path.join(self.shared, "theirs")
        self.put(victim, b"precious")
        os.chown(victim, OTHER_USER, -1)
        status, stderr = self.capture(victim)
        self.assertEqual(status, 4, stderr)
        self.assertEqual(self.content(victim), b"precious")
        self.assertIn("is another user's file in a sticky folder that anyone may write", stderr)

    @needs_root
    def test_an_ordinary_folder_is_unaffected(self):
        os.chmod(self.own, 0o777)  # world-writable, not sticky
        link = os.path.join(self.own, "theirs")
        self.link(link, "target", OTHER_USER)
        status, stderr = self.capture(link)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(self.content(self.target), b"\0")

    def test_a_new_capture_in_a_shared_folder_is_made(self):
        made = os.path.join(self.shared, "new.bin")
        status, stderr = self.capture(made)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(self.content(made), b"\0")


class TraceInASharedFolder(FilesTest):
    @needs_root
    def test_another_users_link_is_refused_and_the_run_goes_on(self):
        link = os.path.join(self.shared, "line.trace")
        self.link(link, self.target, OTHER_USER)
        env = port_environment(COM2="loop")
        env["SERIAL_TRACE"] = link
        status, stderr = self.run_vantel(["-d"], env=env)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(self.content(self.target), b"precious")
        self.assertEqual(stderr.count(
            f"trace {link}: cannot be written ({link} is another user's link in a sticky "
            "folder that anyone may write: not followed); the run goes on without it"), 1, stderr)


class TraceThatNeverHoldsTheMachineUp(FilesTest):
    """A slow or absent reader of the trace costs trace lines, never the run: Esc and a
    break request end it at once."""

    def traced_session(self, trace, **options):
        """vantel -d on the simulated device that sends one byte every three character
        times (each its own trace line: about 11 KB of trace a second)."""
        self.device = support.Unitsim("device", "--pattern", "6000", "--baud", "1600")
        self.addCleanup(self.device.stop)
        env = port_environment(COM2=self.device.path)
        env["SERIAL_TRACE"] = trace
        return Session([support.BINARIES["vantel"], "-d"], env, cwd=self.dir.name, **options)

    def test_a_fifo_without_a_reader_is_reported_and_the_run_goes_on(self):
        fifo = self.path("trace.fifo")
        os.mkfifo(fifo)
        env = port_environment(COM2="loop")
        env["SERIAL_TRACE"] = fifo
        started = time.monotonic()
        status, stderr = self.run_vantel(["-d"], env=env)
        self.assertEqual(status, 0, stderr)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn(f"trace {fifo}: cannot be written (a FIFO that no process reads)", stderr)

    def test_a_reader_that_stops_loses_lines_and_esc_still_ends_the_run(self):
        fifo = self.path("trace.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        fcntl.fcntl(reader, F_SETPIPE_SZ, 4096)
        session = self.traced_session(fifo)
        try:
            told = "its reader does not keep up; events are lost, and the trace says where"
            self.assertTrue(session.wait_for_stderr(told.encode(), 40), session.stderr)
            kept = self.read_some(reader)  # the reader reads again, from the Esc on
            rest = []
            reading = threading.Thread(target=lambda: rest.append(self.read_to_end(reader)))
            reading.start()
            session.type(ESC)
            started = time.monotonic()
            status = session.finish(5)
            ended = time.monotonic() - started
            reading.join(10)
            self.assertEqual(status, 0, session.stderr)
            self.assertLess(ended, 3.0, "Esc ended the run")
            trace = kept + rest[0]
        finally:
            session.close()
        text = trace.decode("ascii", "replace")
        self.assertEqual(session.stderr.decode().count(told), 1)
        self.assertRegex(text, r"\n +\d+\.\d{6} all  > \d+ events lost\n")
        self.assertTrue(text.rstrip("\n").endswith("all  > program end"), text[-300:])

    @staticmethod
    def read_to_end(fd, seconds=8):
        """All a FIFO's reader gets until the writer closes it."""
        data, deadline = b"", time.monotonic() + seconds
        while time.monotonic() < deadline:
            select.select([fd], [], [], 0.05)
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                return data
            data += chunk
        return data

    @staticmethod
    def read_some(fd):
        data = b""
        while True:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                return data
            if not chunk:
                return data
            data += chunk

    def test_standard_error_into_a_pipe_nobody_drains_holds_nothing_up(self):
        """Undrained, then SIGTERM or Esc ends the run at once; drained again before the Esc,
        the trace says how many lines it lost."""
        for ending, drained_again in (("SIGTERM", False), ("Esc", False), ("Esc", True)):
            with self.subTest(ending=ending, drained_again=drained_again):
                session = self.traced_session("-", drained=False, stderr_size=4096)
                try:
                    session.pump(8)  # the trace far more than the pipe holds
                    self.assertIsNone(session.process.poll(), "still running")
                    if drained_again:
                        session.drained = True
                        session.pump(1.5)
                    started = time.monotonic()
                    if ending == "Esc":
                        session.type(ESC)
                    else:
                        session.process.send_signal(signal.SIGTERM)
                    status = session.finish(5)
                    self.assertLess(time.monotonic() - started, 3.0)
                    self.assertEqual(status, 0, session.stderr[-300:])
                    if drained_again:
                        self.assertRegex(session.stderr, rb"\n +\d+\.\d{6} all  > \d+ events lost\n")
                finally:
                    session.close()
                    self.device.stop()


class RunsOfOneTrace(FilesTest):
    def traced_run(self, trace):
        env = port_environment(COM2="loop")
        env["SERIAL_TRACE"] = trace
        status, stderr = self.run_vantel(["-d"], env=env)
        self.assertEqual(status, 0, stderr)

    def test_a_plus_adds_each_run_with_its_header(self):
        trace = self.path("runs.trace")
        for _ in range(2):
            self.traced_run("+" + trace)
        lines = self.content(trace).decode().splitlines()
        headers = [n for n, line in enumerate(lines) if line.startswith("# serial line trace, start ")]
        self.assertEqual(len(headers), 2, lines)
        ends = [n for n, line in enumerate(lines) if line.endswith("all  > program end")]
        self.assertEqual(len(ends), 2, lines)
        self.assertLess(headers[0], ends[0])
        self.assertLess(ends[0], headers[1])
        self.assertLess(headers[1], ends[1])
        for first in headers:
            self.assertIn("COM2 > settings 4800 8N1", lines[first + 1])
        self.traced_run(trace)  # without '+': one run
        self.assertEqual(self.content(trace).decode().count("# serial line trace"), 1)

    def test_process_and_start_in_the_name_give_a_file_per_run(self):
        for _ in range(2):
            self.traced_run(self.path("run-%p-%t.trace"))
        made = sorted(name for name in os.listdir(self.dir.name) if name.startswith("run-"))
        self.assertEqual(len(made), 2, made)
        for name in made:
            self.assertRegex(name, r"^run-\d+-\d{8}T\d{6}Z\.trace$")
            self.assertEqual(self.content(self.path(name)).decode().count("# serial line trace"), 1)

    def test_the_port_files_trace_line_takes_the_same_forms(self):
        config = self.path("config")
        os.makedirs(os.path.join(config, "serial-tools"))
        self.put(os.path.join(config, "serial-tools", "ports"),
                 f"trace=+{self.path('file-%p.trace')}\n".encode())
        env = port_environment(COM2="loop")
        env["XDG_CONFIG_HOME"] = config
        env.pop("SERIAL_TRACE", None)
        for _ in range(2):
            status, stderr = self.run_vantel(["-d"], env=env)
            self.assertEqual(status, 0, stderr)
        made = [name for name in os.listdir(self.dir.name) if name.startswith("file-")]
        self.assertEqual(len(made), 2, made)


class PortFileChecks(FilesTest):
    """What stands in the port file's place is looked at before it is read: nothing hangs,
    nothing is read past 64 KiB, and each case is reported with its reason."""

    def run_with_port_file(self, make):
        config = self.path("config")
        os.makedirs(os.path.join(config, "serial-tools"), exist_ok=True)
        ports = os.path.join(config, "serial-tools", "ports")
        make(ports)
        env = port_environment(COM2="loop")
        env["XDG_CONFIG_HOME"] = config
        env.pop("SERIAL_TRACE", None)
        started = time.monotonic()
        status, stderr = self.run_vantel(["-d"], env=env)
        return status, stderr, time.monotonic() - started, ports

    def test_each_kind_in_its_place_is_reported_and_the_run_goes_on(self):
        def big(path):  # 100 MB in one line, sparse
            with open(path, "wb") as f:
                f.write(b"COM1=")
                f.truncate(100 * 1024 * 1024)

        cases = [
            ("a FIFO", os.mkfifo, ": not read: a FIFO, not a regular file"),
            ("a link to /dev/zero", lambda p: os.symlink("/dev/zero", p),
             ": not read: a device, not a regular file"),
            ("a folder", os.mkdir, ": not read: a folder, not a regular file"),
            ("100 MB in one line", big, ":1: the file goes on past 64 KiB here; none of it is taken"),
        ]
        for what, make, message in cases:
            with self.subTest(what):
                shutil.rmtree(self.path("config"), ignore_errors=True)
                status, stderr, seconds, ports = self.run_with_port_file(make)
                self.assertEqual(status, 0, stderr)
                self.assertLess(seconds, 5)
                self.assertEqual(stderr.count(ports + message), 1, stderr)

    def test_a_long_line_is_cut_and_repeats_are_each_reported_against_the_first(self):
        def lines(path):
            self.put(path, b"COM1=/dev/\x1b[2J" + b"x" * 5000 + b"\n"
                     b"COM3=none\nCOM3=loop\nCOM3=none\n")

        status, stderr, _, ports = self.run_with_port_file(lines)
        self.assertEqual(status, 0, stderr)
        self.assertIn(f"{ports}:1: a line longer than 4 KiB, not taken: COM1=/dev/\\x1b[2Jxxx",
                      stderr)
        self.assertNotIn("\x1b", stderr)
        self.assertLess(len(stderr), 1000)
        self.assertIn(f"{ports}:3: COM3 given again; first given at {ports}:2", stderr)


if __name__ == "__main__":
    support.BINARIES.update(vantel=sys.argv[1], unitsim=sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
