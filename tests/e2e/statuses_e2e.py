#!/usr/bin/env python3
"""The exit statuses, one table for the three programs, run against the real binaries: each
case starts a program on a pseudo-terminal as its user's terminal, with every COMn variable set
by the case, does what the case says, and checks the status the program ends with.

The table is common/status.h; each program's --help lists the statuses it can end with, and
those must be exactly the statuses its cases here end with, but for the few brought about
elsewhere (ELSEWHERE). Status 3 needs a line that fails in the middle of the frame and is run in
faults_e2e.py, as is the short read (4); the terminals' 60000th byte (0) takes two minutes of
line time and is run on the simulated machine.

usage: statuses_e2e.py TOLVEX MERLAK VANTEL UNITSIM [unittest options]
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field

import support
from support import LinePeer, TerminalSession, Unitsim, port_environment

PEER = "peer"  # a port value that the case's own pseudo-terminal pair stands for
UNIT = "unit"  # the simulated unit, unitsim load
NO_PORTS = {}  # every port none
LOOP_ON_COM1 = {"COM1": "loop"}  # a machine with a port, but not the terminals' COM2
LOOP_ON_COM2 = {"COM2": "loop"}  # a machine with a port, but not the sender's COM1


@dataclass
class Case:
    name: str
    program: str
    args: list  # file names as keys of Statuses.files, or as they are
    ports: dict
    status: int
    action: str = "wait"  # wait: it ends by itself; esc, break: after the line is busy;
    #                       keys: keys typed, then Esc
    env: dict = field(default_factory=dict)


TERMINALS = ("merlak", "vantel")
# Statuses a program's --help may list that no case here brings about, and why.
ELSEWHERE = {
    "3": "a line failing mid-frame: faults_e2e.py",
    "8": "no memory: cannot be brought about from outside",
    "10": "the virtual PC not starting: cannot be brought about from outside",
    "128+N": "a second break request ending the program at once: signals_e2e.py",
}
CASES = [
    Case("sender: no argument", "tolvex", [], LOOP_ON_COM1, 7),
    Case("sender: two arguments", "tolvex", ["image", "image"], LOOP_ON_COM1, 7),
    Case("sender: missing file", "tolvex", ["missing"], LOOP_ON_COM1, 4),
    Case("sender: a directory", "tolvex", ["folder"], LOOP_ON_COM1, 4),
    Case("sender: empty file", "tolvex", ["empty"], LOOP_ON_COM1, 5),
    Case("sender: one byte too big", "tolvex", ["too big"], LOOP_ON_COM1, 5),
    Case("sender: no serial port at all", "tolvex", ["image"], NO_PORTS, 1),
    Case("sender: COM1 cannot be opened", "tolvex", ["image"], LOOP_ON_COM2, 6),
    Case("sender: a port value that cannot be opened", "tolvex", ["image"],
         {"COM1": "missing device", "COM2": "loop"}, 6),
    Case("sender: aborted by Esc", "tolvex", ["large"], {"COM1": PEER}, 9, "esc"),
    Case("sender: aborted by a break request", "tolvex", ["large"], {"COM1": PEER}, 9, "break"),
    Case("sender: a completed load", "tolvex", ["image"], {"COM1": UNIT}, 0),
] + [case for program in TERMINALS for case in [
    Case(f"{program}: no argument", program, [], {"COM2": PEER}, 7),
    Case(f"{program}: an unknown option", program, ["-x"], {"COM2": PEER}, 7),
    Case(f"{program}: three arguments", program, ["-d", "capture", "more"], {"COM2": PEER}, 7),
    Case(f"{program}: no serial port at all", program, ["-d"], NO_PORTS, 1),
    Case(f"{program}: capture file cannot be opened", program, ["-d", "in missing folder"],
         {"COM2": PEER}, 4),
    Case(f"{program}: COM2 cannot be opened", program, ["capture"], LOOP_ON_COM1, 6),
    Case(f"{program}: capture not written", program, ["/dev/full"], LOOP_ON_COM2, 2, "keys"),
    Case(f"{program}: ended by Esc", program, ["-d", "capture"], {"COM2": PEER}, 0, "esc"),
    Case(f"{program}: ended by a break request", program, ["-d", "capture"], {"COM2": PEER}, 0,
         "break"),
]]


class Statuses(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.files = {
            "image": self.file("image.bin", b"\x41\x42\x43"),
            "large": self.file("large.bin", bytes(range(256)) * 200),  # 107 s at 4800 baud
            "empty": self.file("empty.bin", b""),
            "too big": self.file("too-big.bin", bytes(55289)),
            "missing": os.path.join(self.dir.name, "missing.bin"),
            "folder": self.dir.name,
            "capture": os.path.join(self.dir.name, "capture.bin"),
            "in missing folder": os.path.join(self.dir.name, "no folder", "capture.bin"),
        }

    def file(self, name, content):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def ports(self, case):
        """The COMn values of the case, with the peers it asks for started."""
        values, peer = {}, None
        for name, value in case.ports.items():
            if value == PEER:
                peer = LinePeer()
                self.addCleanup(peer.close)
                value = peer.path
            elif value == UNIT:
                unit = Unitsim("load", "--quiet", "300")
                self.addCleanup(unit.stop)
                value = unit.path
            elif value == "missing device":
                value = os.path.join(self.dir.name, "no-such-device")
            values[name] = value
        return port_environment(**values), peer

    def act(self, case, session, peer):
        if case.action == "wait":
            return
        if case.action == "keys":
            self.assertTrue(session.wait_for_screen(b"2F8", 10), session.screen)
            session.type(b"abc")
            session.pump(0.3)
            session.type(b"\x1b")
            return
        # The line is busy: the sender is well into its frame, a terminal has sent its lead byte.
        busy = 100 if case.program == "tolvex" else 1
        peer.read_for(20, until=lambda got: len(got) >= busy)
        self.assertGreaterEqual(len(peer.received), busy, "the program is on the line")
        if case.action == "esc":
            session.type(b"\x1b")
        else:
            session.signal(signal.SIGINT)

    def test_each_way_out_ends_with_its_status(self):
        for case in CASES:
            with self.subTest(case.name):
                env, peer = self.ports(case)
                argv = [support.BINARIES[case.program],
                        *(self.files.get(arg, arg) for arg in case.args)]
                session = TerminalSession(argv, env, cwd=self.dir.name)
                self.addCleanup(session.close)
                self.act(case, session, peer)
                status = session.finish(20)
                self.assertEqual(status, case.status,
                                 f"{case.name}\nscreen: {bytes(session.screen)[-300:]!r}\n"
                                 f"stderr: {session.stderr}")

    def test_each_program_lists_the_statuses_it_ends_with(self):
        for program in ("tolvex",) + TERMINALS:
            with self.subTest(program=program):
                listed = set(listed_statuses(program))
                seen = {str(case.status) for case in CASES if case.program == program}
                self.assertLessEqual(seen, listed, "a status the program ends with is not listed")
                self.assertLessEqual(listed - seen, set(ELSEWHERE),
                                     "a listed status that the program never ends with")


def listed_statuses(program):
    """The statuses in the first column of the program's --help section of exit statuses."""
    env = port_environment()  # every port none, English
    env.pop("LANGUAGE", None)
    result = subprocess.run([support.BINARIES[program], "--help"], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    text = result.stdout.decode()
    section = text.split("\nExit statuses:\n", 1)[1].split("\n\n", 1)[0]
    return re.findall(r"^  (\S+) +\S", section, re.MULTILINE)


if __name__ == "__main__":
    support.BINARIES.update(tolvex=sys.argv[1], merlak=sys.argv[2], vantel=sys.argv[3],
                            unitsim=sys.argv[4])
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]])
