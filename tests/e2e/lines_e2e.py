#!/usr/bin/env python3
"""What stands behind a port, checked end to end on the real programs: nodes that are no
terminal line refused before anything opens them, the pseudo-terminal multiplexer and the
kernel consoles refused under every name and when a link is remade to one after a loss, the
holder of a line named right, the line in use said once, no port at all giving status 1, and
--help checking every port without opening it.

The consoles and the host's serial ports are made up in a private mount namespace (a file
bound over /proc/consoles, a folder over /sys/class/tty, a /dev of the test's own), where a
pseudo-terminal of the test stands for the console or the USB adapter; no console and no
serial port of this machine is ever opened. Those cases need root and are skipped without it.

usage: lines_e2e.py TOLVEX MERLAK VANTEL [unittest options]
"""

import ctypes
import fcntl
import os
import pty
import re
import select
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import support
from support import LinePeer, TerminalSession, port_environment, pump_for

PORT_FAILED = 6
NO_PORTS = 1
NOT_A_LINE = "not a serial line: "
MULTIPLEXER = "the pseudo-terminal multiplexer: it makes a new terminal that nobody holds"
CONSOLE = "a kernel console"
IN_OPEN = 0x20
PR_SET_NAME = 15

libc = ctypes.CDLL(None, use_errno=True)


def namespaces_work():
    try:
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


NAMESPACES = namespaces_work()
needs_namespace = unittest.skipUnless(NAMESPACES, "needs a private mount namespace (root)")


def in_namespace(setup, argv):
    """`argv` run in a private mount namespace, after the shell commands of `setup`."""
    script = " && ".join([*setup, 'exec "$@"'])
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-ec", script, "sh",
            *argv]


def device_text(path):
    rdev = os.stat(path).st_rdev
    return f"{os.major(rdev)}:{os.minor(rdev)}"


class OpenWatch:
    """Sees every open of the nodes it watches, without opening them itself."""

    def __init__(self, paths):
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0
        for path in paths:
            assert libc.inotify_add_watch(self.fd, os.fsencode(path), IN_OPEN) >= 0, path

    def saw_an_open(self):
        try:
            return len(os.read(self.fd, 4096)) > 0
        except BlockingIOError:
            return False

    def close(self):
        os.close(self.fd)


def nothing_arrives(fd, seconds=0.3):
    ready, _, _ = select.select([fd], [], [], seconds)
    return not ready


class Holder:
    """A process that holds a line open under the name `comm`, and locks it if asked."""

    def __init__(self, path, comm, lock=False):
        code = ("import ctypes, fcntl, os, sys, time\n"
                "ctypes.CDLL(None).prctl(15, sys.argv[2].encode(), 0, 0, 0)\n"
                "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                "if sys.argv[3] == 'lock':\n"
                "    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                "print('ready', flush=True)\n"
                "time.sleep(60)\n")
        self.process = subprocess.Popen([sys.executable, "-c", code, path, comm,
                                         "lock" if lock else "open"],
                                        stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"
        self.pid = self.process.pid

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


class Lines(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.home = os.path.join(self.dir.name, "home")
        os.makedirs(self.home)
        self.image = os.path.join(self.dir.name, "image.bin")
        with open(self.image, "wb") as f:
            f.write(bytes(range(200)))

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def env(self, unset=(), **ports):
        """COM1..COM4 as given (none otherwise, unset when named in `unset`); the port file is
        the test's own, under its HOME."""
        env = port_environment(**ports)
        for name in unset:
            del env[name]
        env.pop("XDG_CONFIG_HOME", None)
        env["HOME"] = self.home
        return env

    def port_file(self, text):
        path = os.path.join(self.home, ".config", "serial-tools", "ports")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_program(self, argv, env, seconds=20):
        session = TerminalSession(argv, env)
        try:
            status = session.finish(seconds)
        finally:
            session.close()
        return status, session.stderr

    def run_tolvex(self, env, seconds=20, wrap=None):
        argv = [support.BINARIES["tolvex"], self.image]
        return self.run_program(wrap(argv) if wrap else argv, env, seconds)

    # --- Nodes that are no terminal line ----------------------------------------------------

    def no_line_nodes(self):
        """(what, value, reason, node watched for an open or None)."""
        os.makedirs(self.path("folder"))
        with open(self.path("file"), "w") as f:
            f.write("not a line")
        os.mkfifo(self.path("fifo"))
        self.fifo_reader = os.open(self.path("fifo"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, self.fifo_reader)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path("socket"))
        self.addCleanup(listener.close)
        os.symlink("/dev/zero", self.path("zero-link"))
        os.symlink(self.path("fifo"), self.path("fifo-link"))
        os.symlink("/dev/ptmx", self.path("ptmx-link"))
        other = NOT_A_LINE + "a character device of another kind ({})"
        cases = [
            ("a regular file", self.path("file"), NOT_A_LINE + "a regular file", self.path("file")),
            ("a directory", self.path("folder"), NOT_A_LINE + "a directory", self.path("folder")),
            ("a FIFO with a reader", self.path("fifo"), NOT_A_LINE + "a FIFO", self.path("fifo")),
            ("a link to a FIFO", self.path("fifo-link"), NOT_A_LINE + "a FIFO", self.path("fifo")),
            ("a socket", self.path("socket"), NOT_A_LINE + "a socket", None),
            ("/dev/null", "/dev/null", other.format("null"), None),
            ("/dev/urandom", "/dev/urandom", other.format("urandom"), None),
            ("a link to /dev/zero", self.path("zero-link"), other.format("zero"), None),
            ("/dev/ptmx", "/dev/ptmx", MULTIPLEXER, None),
            ("a link to /dev/ptmx", self.path("ptmx-link"), MULTIPLEXER, None),
        ]
        if os.path.exists("/dev/pts/ptmx"):
            cases.append(("devpts's ptmx", "/dev/pts/../pts/ptmx", MULTIPLEXER, None))
        if os.path.exists("/dev/loop0") and stat.S_ISBLK(os.stat("/dev/loop0").st_mode):
            cases.append(("a block device", "/dev/loop0", NOT_A_LINE + "a block device", None))
        return cases

    def test_what_is_no_terminal_line_is_refused_unopened_with_its_kind_named(self):
        for what, value, reason, watched in self.no_line_nodes():
            with self.subTest(what):
                watch = OpenWatch([watched] if watched else [])
                try:
                    status, errors = self.run_tolvex(self.env(COM1=value))
                    opened = watch.saw_an_open()
                finally:
                    watch.close()
                self.assertEqual(status, PORT_FAILED, errors)
                self.assertIn(f"COM1={value}: {reason}\n", errors)
                self.assertFalse(opened, "opened before it was refused")

    def test_the_port_file_gets_the_same_refusals(self):
        os.mkfifo(self.path("fifo"))
        for value, reason in ((self.path("fifo"), NOT_A_LINE + "a FIFO"),
                              ("/dev/pts/../pts/ptmx" if os.path.exists("/dev/pts/ptmx")
                               else "/dev/ptmx", MULTIPLEXER)):
            with self.subTest(value):
                path = self.port_file(f"# the line\nCOM1={value}\n")
                status, errors = self.run_tolvex(self.env(unset=("COM1",)))
                self.assertEqual(status, PORT_FAILED, errors)
                self.assertIn(f"{path}:2: COM1={value}: {reason}\n", errors)

    # --- Kernel consoles, made up in a mount namespace ----------------------------------------

    def console_setups(self, console):
        """Ways a pseudo-terminal of the test is made a kernel console: (what, setup)."""
        consoles = self.path("consoles")
        with open(consoles, "w") as f:
            f.write(f"ttyFAKE              -W- (EC p a) {device_text(console.path)}\n")
        classes = self.path("class-tty")
        os.makedirs(os.path.join(classes, "console"))
        os.makedirs(os.path.join(classes, "ttyFAKE"))
        with open(os.path.join(classes, "console", "active"), "w") as f:
            f.write("tty0 ttyFAKE\n")
        with open(os.path.join(classes, "ttyFAKE", "dev"), "w") as f:
            f.write(device_text(console.path) + "\n")
        return [("in /proc/consoles", [f"mount --bind {consoles} /proc/consoles"]),
                ("the active console", [f"mount --bind {classes} /sys/class/tty"])]

    @needs_namespace
    def test_a_kernel_console_is_refused_by_its_number_under_any_name(self):
        console = LinePeer()
        self.addCleanup(console.close)
        os.symlink(console.path, self.path("console-link"))
        for what, setup in self.console_setups(console):
            for how, value in (("named", console.path),
                               ("through a link", self.path("console-link"))):
                with self.subTest(what=what, how=how):
                    status, errors = self.run_tolvex(
                        self.env(COM1=value), wrap=lambda argv: in_namespace(setup, argv))
                    self.assertEqual(status, PORT_FAILED, errors)
                    self.assertIn(f"COM1={value}: {CONSOLE}\n", errors)
                    self.assertTrue(nothing_arrives(console.master), "nothing sent to it")
            with self.subTest(what=what, how="in the port file"):
                path = self.port_file(f"COM1={console.path}\n")
                status, errors = self.run_tolvex(
                    self.env(unset=("COM1",)), wrap=lambda argv: in_namespace(setup, argv))
                self.assertEqual(status, PORT_FAILED, errors)
                self.assertIn(f"{path}:1: COM1={console.path}: {CONSOLE}\n", errors)
                self.assertTrue(nothing_arrives(console.master))

    # --- A link remade after a loss -------------------------------------------------------

    def remade_link_is_not_taken(self, target, master=None, wrap=None):
        """vantel on a link to a pseudo-terminal that vanishes; the link is remade to `target`:
        the line must not come back, and a typed key must reach nothing."""
        first = LinePeer()
        self.addCleanup(first.close)
        link = self.path("line")
        os.symlink(first.path, link)
        argv = [support.BINARIES["vantel"], "-d"]
        session = TerminalSession(wrap(argv) if wrap else argv, self.env(COM2=link))
        self.addCleanup(session.close)
        first.read_for(10, until=lambda got: len(got) >= 1)  # its lead byte: it runs
        self.assertGreaterEqual(len(first.received), 1, "the terminal started")
        os.close(first.master)
        os.symlink(target, link + ".new")
        os.replace(link + ".new", link)
        pump_for(session, 3.0)
        session.type(b"x")
        pump_for(session, 1.0)
        if master is not None:
            self.assertTrue(nothing_arrives(master), "the key reached the new target")
        session.type(b"\x1b")
        status = session.finish(10)
        self.assertEqual(status, 0, session.stderr)
        self.assertIn("line lost", session.stderr)
        self.assertNotIn("line back", session.stderr)

    def test_a_link_remade_to_the_multiplexer_after_a_loss_is_not_taken(self):
        self.remade_link_is_not_taken("/dev/ptmx")

    @needs_namespace
    def test_a_link_remade_to_a_kernel_console_after_a_loss_is_not_taken(self):
        console = LinePeer()
        self.addCleanup(console.close)
        _, setup = self.console_setups(console)[0]
        self.remade_link_is_not_taken(console.path, console.master,
                                      wrap=lambda argv: in_namespace(setup, argv))

    # --- Holders ----------------------------------------------------------------------------

    def test_the_locks_holder_is_named_before_a_process_that_has_the_line_open(self):
        master, slave = pty.openpty()
        self.addCleanup(support.close_quietly, master)
        path = os.ttyname(slave)
        os.symlink(path, self.path("by-another-name"))
        plain = Holder(self.path("by-another-name"), "plain-holder")
        self.addCleanup(plain.stop)
        locker = Holder(path, "\x1b[2Jlocker", lock=True)
        self.addCleanup(locker.stop)
        os.close(slave)  # the test itself holds only the master
        status, errors = self.run_tolvex(self.env(COM1=path))
        self.assertEqual(status, PORT_FAILED, errors)
        self.assertIn(f"COM1={path}: held by another program (locked); process {locker.pid} "
                      f"(\\x1b[2Jlocker) holds its lock; process {plain.pid} (plain-holder) has "
                      "it open\n", errors)
        self.assertNotIn("\x1b", errors, "a process's own name is shown safely")
        self.assertTrue(nothing_arrives(master))

    # --- The line in use --------------------------------------------------------------------

    def test_the_line_in_use_is_said_once_for_a_variable_and_a_port_file(self):
        peer = LinePeer()
        self.addCleanup(peer.close)
        status, errors = self.run_tolvex(self.env(COM1=peer.path))
        self.assertEqual(status, 0, errors)
        self.assertEqual(errors.count(f"COM1: {peer.path}, from the variable COM1\n"), 1, errors)
        self.port_file(f"\nCOM1={peer.path}\n")
        status, errors = self.run_tolvex(self.env(unset=("COM1",)))
        self.assertEqual(status, 0, errors)
        self.assertEqual(
            errors.count(f"COM1: {peer.path}, from ~/.config/serial-tools/ports:2\n"), 1, errors)

    # --- The host's serial ports, made up in a mount namespace ------------------------------

    def fake_host(self, adapter=None):
        """The setup of a namespace whose /sys/class/tty shows the USB adapter `adapter` (a
        pseudo-terminal of the test, with hostile strings) as /dev/ttyUSB0, or no serial port
        at all; its /dev holds just that, null and the pseudo-terminals."""
        classes = self.path("host-tty")
        usb = os.path.join(classes, "usb", "1-1")
        os.makedirs(os.path.join(usb, "1-1:1.0", "ttyUSB0"))
        with open(os.path.join(usb, "idVendor"), "w") as f:
            f.write("0403\n")
        with open(os.path.join(usb, "product"), "wb") as f:
            f.write(b"\x1b]0;owned\x07\x1b[2J Adapter\n")
        with open(os.path.join(usb, "serial"), "wb") as f:
            f.write(b"A1\x9b\n")
        setup = [f"mount --bind {self.dir.name}/empty-tty /sys/class/tty"]
        os.makedirs(self.path("empty-tty"))
        if adapter:
            os.makedirs(os.path.join(classes, "ttyUSB0"))
            with open(os.path.join(classes, "ttyUSB0", "dev"), "w") as f:
                f.write(device_text(adapter.path) + "\n")
            os.symlink("../usb/1-1/1-1:1.0/ttyUSB0", os.path.join(classes, "ttyUSB0", "device"))
            keep = self.path("keep")
            os.makedirs(keep)
            setup = [f"mount --bind {classes} /sys/class/tty",
                     f"mkdir -p {keep}/pts && mount --bind /dev/pts {keep}/pts",
                     f"touch {keep}/null && mount --bind /dev/null {keep}/null",
                     "mount -t tmpfs none /dev",
                     f"mkdir /dev/pts && mount --bind {keep}/pts /dev/pts",
                     f"touch /dev/null && mount --bind {keep}/null /dev/null",
                     f"touch /dev/ttyUSB0 && mount --bind {adapter.path} /dev/ttyUSB0"]
        if os.path.exists("/etc/serial-tools"):
            os.makedirs(self.path("no-etc"))
            setup.append(f"mount --bind {self.path('no-etc')} /etc/serial-tools")
        return setup

    @needs_namespace
    def test_a_found_adapters_own_strings_are_shown_safely(self):
        adapter = LinePeer()
        self.addCleanup(adapter.close)
        os.close(adapter.slave)  # else the test would hold the line the probe is to find free
        adapter.slave = os.open(os.devnull, os.O_RDONLY)
        setup = self.fake_host(adapter)
        status, errors = self.run_tolvex(self.env(unset=("COM1",)),
                                         wrap=lambda argv: in_namespace(setup, argv))
        self.assertEqual(status, 0, errors)
        self.assertEqual(errors.count(
            "COM1: /dev/ttyUSB0 (\\x1b]0;owned\\x07\\x1b[2J Adapter, serial A1\\x9b), found; "
            "set COM1 to choose another\n"), 1, errors)
        self.assertNotIn("\x1b", errors)
        adapter.read_for(5, until=lambda got: len(got) >= 2)
        self.assertEqual(bytes(adapter.received[:2]), b"\x00\xe6", "the load went to it")

        help_text = subprocess.run(in_namespace(setup, [support.BINARIES["tolvex"], "--help"]),
                                   env=self.env(unset=("COM1",)), capture_output=True, timeout=20)
        self.assertEqual(help_text.returncode, 0, help_text.stderr)
        self.assertNotIn(b"\x1b", help_text.stdout)
        self.assertIn(b"/dev/ttyUSB0 (\\x1b]0;owned\\x07\\x1b[2J Adapter, serial A1\\x9b): free",
                      help_text.stdout)

    @needs_namespace
    def test_no_port_set_or_found_ends_with_status_1_and_says_how_to_set_one(self):
        setup = self.fake_host()
        unset = ("COM1", "COM2", "COM3", "COM4")
        for program, args in (("tolvex", [self.image]), ("merlak", ["-d"]), ("vantel", ["-d"])):
            with self.subTest(program):
                status, errors = self.run_program(
                    in_namespace(setup, [support.BINARIES[program], *args]), self.env(unset=unset))
                self.assertEqual(status, NO_PORTS, errors)
                self.assertIn("no serial port: none is set and none was found; set COM1 to COM4 "
                              "to a device, tcp:HOST:PORT, rfc2217:HOST:PORT or loop, in the "
                              f"environment or in {self.home}/.config/serial-tools/ports\n",
                              errors)

    # --- --help -----------------------------------------------------------------------------

    def test_help_checks_each_port_without_opening_it(self):
        held_master, held_slave = pty.openpty()
        shell_master, shell_slave = pty.openpty()
        self.addCleanup(support.close_quietly, held_master, shell_master, shell_slave)
        held = os.ttyname(held_slave)
        shell = os.ttyname(shell_slave)
        locker = Holder(held, "lock-holder", lock=True)
        self.addCleanup(locker.stop)
        os.close(held_slave)

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        owner = subprocess.Popen(["sleep", "60"], stdin=shell_slave, stdout=shell_slave,
                                 stderr=shell_slave, preexec_fn=own_terminal)
        self.addCleanup(owner.wait)
        self.addCleanup(owner.kill)
        settings = {master: termios.tcgetattr(master) for master in (held_master, shell_master)}
        watch = OpenWatch([held, shell])
        self.addCleanup(watch.close)
        ports = self.port_file("COM1=tcp:host\njunk\n")
        result = subprocess.run(
            [support.BINARIES["tolvex"], "--help"],
            env=self.env(unset=("COM1",), COM2=held, COM3=shell, COM4="/dev/null"),
            capture_output=True, timeout=20)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(watch.saw_an_open(), "--help opened a line")
        text = result.stdout.decode()
        table = re.sub(r"\n      ", " ", text.split("The ports of this machine now:\n")[1])
        self.assertIn(f"  COM1: tcp:host, from {ports}:1; not usable: no port (HOST:PORT)\n",
                      table)
        self.assertIn(f"  COM2: {held}, from the variable COM2; in use: process {locker.pid} "
                      "(lock-holder) holds its lock\n", table)
        self.assertIn(f"  COM3: {shell}, from the variable COM3; not usable: in use as the "
                      f"terminal of process {owner.pid} (sleep)\n", table)
        self.assertIn("  COM4: /dev/null, from the variable COM4; not usable: not a serial "
                      "line: a character device of another kind (null)\n", table)
        self.assertIn(f"  {ports}:2: not a NAME=VALUE line\n", table)
        self.assertIn("Serial ports the host shows:\n", text)
        for line in text.splitlines():
            self.assertLessEqual(len(line), 80, line)
        for master, before in settings.items():
            self.assertEqual(termios.tcgetattr(master), before, "the line's settings kept")


if __name__ == "__main__":
    support.BINARIES.update(tolvex=sys.argv[1], merlak=sys.argv[2], vantel=sys.argv[3])
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]])
