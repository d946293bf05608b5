#!/usr/bin/env python3
"""Hostile servers behind a network line, end to end: vantel captures from a server on the
loopback interface that floods it with requests and never reads, sends an endless
subnegotiation, a stream of NOPs, renegotiates an option for ever, sends random bytes, or sends
data as fast as it can, over `rfc2217:` and over `tcp:` (where every byte is data). Each run is
held to the same figures: resident memory, CPU, Esc ending the program within a second, and
the data bytes among the traffic in the capture, in order.

usage: hostile_e2e.py VANTEL [--sanitized] [unittest options]
"""

import concurrent.futures
import multiprocessing
import os
import random
import socket
import sys
import tempfile
import time
import unittest

import support
from support import TerminalSession, cpu_seconds, port_environment, pump_for

SETTLE = 0.5     # after the header is shown, before the measurement
MEASURE = 2.0    # the window the CPU figure is taken over
RESIDENT_LIMIT = 16 * 1024 * 1024
CPU_LIMIT = 0.10
ESC_LIMIT = 1.0
RUNS_AT_ONCE = 4
SANITIZED = False  # AddressSanitizer's shadow memory and checks: growth and a wider CPU bound

IAC, DONT, DO, WONT, WILL, SB, SE, NOP = 255, 254, 253, 252, 251, 250, 240, 241
COM_PORT, BINARY = 44, 0


def data_pattern(count):
    """The data bytes a server sends, every value in turn (0xFF among them)."""
    return bytes((i * 7 + 1) & 0xFF for i in range(count))


def escaped(data):
    return data.replace(b"\xff", b"\xff\xff")


# --- The servers: each gets the accepted socket and whether it speaks telnet ----------------
# A server writes until the client goes away; what it sends as data is data_pattern(n).

def send_all(connection, chunk):
    """False once the client has gone."""
    try:
        connection.sendall(chunk)
        return True
    except OSError:
        return False


def request_flood(connection, telnet):
    """IAC DO x for every option in turn, as fast as the socket takes them; never reads."""
    requests = b"".join(bytes([IAC, DO, option]) for option in range(256)) * 16
    while send_all(connection, requests):
        pass


def endless_subnegotiation(connection, telnet):
    """IAC SB COM-PORT, then payload bytes that never end."""
    if not send_all(connection, bytes([IAC, SB, COM_PORT, 1])):
        return
    payload = bytes(range(1, 255)) * 64
    while send_all(connection, payload):
        pass


def nop_flood(connection, telnet):
    """IAC NOP without end, a data byte after every 128 of them."""
    data = data_pattern(1 << 16)
    nops = bytes([IAC, NOP]) * 128
    sent = 0
    while True:
        chunk = bytearray()
        for _ in range(64):
            piece = data[sent % len(data):sent % len(data) + 1]
            chunk += nops + (escaped(piece) if telnet else piece)
            sent += 1
        if not send_all(connection, bytes(chunk)):
            return


def renegotiation(connection, telnet):
    """Answers every negotiation of the client with the opposite one, for ever; a data byte
    after every fourth answer and every 50 ms the client is quiet."""
    data = data_pattern(1 << 16)
    flipped = {DO: WONT, DONT: WILL, WILL: DONT, WONT: DO}  # agreed or refused: the other way
    if not send_all(connection, bytes([IAC, DO, COM_PORT, IAC, WILL, BINARY])):
        return
    connection.settimeout(0.05)
    sent = answers = 0
    pending = bytearray()

    def next_data():
        nonlocal sent
        piece = data[sent % len(data):sent % len(data) + 1]
        sent += 1
        return escaped(piece) if telnet else piece

    while True:
        try:
            got = connection.recv(4096)
        except socket.timeout:
            got = None
        except OSError:
            return
        if got == b"":
            return
        pending += got or b""
        answer = bytearray() if got else bytearray(next_data())
        while len(pending) >= 3:
            if pending[0] == IAC and pending[1] in flipped:
                answer += bytes([IAC, flipped[pending[1]], pending[2]])
                answers += 1
                if answers % 4 == 0:
                    answer += next_data()
                del pending[:3]
            else:
                del pending[:1]
        if answer and not send_all(connection, bytes(answer)):
            return


def random_bytes(connection, telnet):
    """Random bytes as fast as the socket takes them."""
    rng = random.Random(20261220)
    while send_all(connection, rng.randbytes(4096)):
        pass


def fast_sender(connection, telnet):
    """Data as fast as the socket takes it."""
    data = data_pattern(1 << 16)
    block = escaped(data) if telnet else data
    while send_all(connection, block):
        pass


# What each server sends as data, when it sends data (None: nothing the test can predict).
# For tcp: every byte is data, so the expected capture is the raw stream itself.
SERVERS = {
    "request flood without reading": (request_flood, False),
    "endless subnegotiation": (endless_subnegotiation, False),
    "NOP flood": (nop_flood, True),
    "renegotiation ping-pong": (renegotiation, True),
    "random bytes": (random_bytes, False),
    "sends as fast as it can": (fast_sender, True),
}


def raw_stream(server, count):
    """The first `count` bytes a server sends over tcp: (its data when it runs without telnet).
    Servers that react to the client (renegotiation) send nothing unprompted over raw TCP."""
    reader, writer = socket.socketpair()
    process = multiprocessing.Process(target=server, args=(writer, False), daemon=True)
    process.start()
    writer.close()
    stream = bytearray()
    reader.settimeout(1)
    try:
        while len(stream) < count:
            got = reader.recv(count - len(stream))
            if not got:
                break
            stream += got
    except socket.timeout:
        pass
    reader.close()
    process.terminate()
    process.join(5)
    return bytes(stream)


def serve(listener, server, telnet):
    """The server process: one client, served until it goes; the receive buffer kept small so
    that a server that never reads holds the client back soon."""
    connection, _ = listener.accept()
    listener.close()
    server(connection, telnet)
    connection.close()


# --- Figures of a running program -----------------------------------------------------------

def memory(pid, field):
    """A VmRSS/VmHWM figure of /proc/PID/status, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def wait_for_screen(session, text, seconds):
    """As TerminalSession.wait_for_screen, but never longer than `seconds` while the screen
    keeps changing."""
    deadline = time.monotonic() + seconds
    while text not in session.screen and time.monotonic() < deadline:
        pump_for(session, 0.05)
    return text in session.screen


class Run:
    """vantel against one server over one kind of line; its figures and what it captured."""

    def __init__(self, directory, name, scheme):
        self.name, self.scheme = name, scheme
        self.telnet = scheme == "rfc2217"
        # A file of its own for every run: runs go on side by side.
        self.capture = os.path.join(directory, f"{name.replace(' ', '-')}-{scheme}.bin")

    def __call__(self):
        server, _ = SERVERS[self.name]
        port, stop = start_server(server, self.telnet)
        session = TerminalSession([support.BINARIES["vantel"], "-d", self.capture],
                                  port_environment(COM2=f"{self.scheme}:127.0.0.1:{port}"))
        try:
            self.measure(session)
        finally:
            session.close()
            stop()
        with open(self.capture, "rb") as f:
            self.taken = f.read()
        return self

    def measure(self, session):
        self.started = wait_for_screen(session, b"2F8", 10)
        pid = session.process.pid
        pump_for(session, SETTLE)
        resident_before = memory(pid, "VmRSS")
        cpu_before = cpu_seconds(pid)
        started = time.monotonic()
        pump_for(session, MEASURE)
        self.cpu = (cpu_seconds(pid) - cpu_before) / (time.monotonic() - started)
        self.peak = memory(pid, "VmHWM")
        self.growth = memory(pid, "VmRSS") - resident_before

        session.type(b"\x1b")
        typed = time.monotonic()
        while session.process.poll() is None and time.monotonic() - typed < 5:
            pump_for(session, 0.01)
        self.esc_took = time.monotonic() - typed
        if session.process.poll() is None:
            session.process.kill()
        self.status = session.process.wait()
        self.stderr = session.process.stderr.read().decode("utf-8", "replace")


def start_server(server, telnet):
    """A server process on a free port; its port and how to stop it."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    process = multiprocessing.Process(target=serve, args=(listener, server, telnet), daemon=True)
    process.start()
    listener.close()

    def stop():
        process.terminate()
        process.join(5)
    return port, stop


class HostileServers(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def check(self, run):
        self.assertTrue(run.started, "the program started")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertLess(run.esc_took, ESC_LIMIT, "Esc ends the program")
        if SANITIZED:
            self.assertLess(run.growth, RESIDENT_LIMIT, "resident growth (sanitized build)")
            self.assertLess(run.cpu, 3 * CPU_LIMIT, "CPU of one core (sanitized build)")
        else:
            self.assertLess(run.peak, RESIDENT_LIMIT, "peak resident memory")
            self.assertLess(run.cpu, CPU_LIMIT, "CPU of one core")
        server, sends_data = SERVERS[run.name]
        if not run.telnet:
            stream = raw_stream(server, len(run.taken) + 1)
        elif sends_data:
            stream = data_pattern(len(run.taken) + 1)
            self.assertGreater(len(run.taken), 0, "data bytes among the traffic got through")
        else:
            return  # nothing the test can predict: the figures are the test
        # The terminal drops a byte that came in before it started to capture, as it always did.
        self.assertIn(run.taken, (stream[:len(run.taken)], stream[1:len(run.taken) + 1]),
                      "the capture holds the data bytes in order")

    def test_each_hostile_server_costs_little_and_loses_nothing(self):
        runs = [Run(self.dir.name, name, scheme) for scheme in ("rfc2217", "tcp")
                for name in SERVERS]
        with concurrent.futures.ThreadPoolExecutor(RUNS_AT_ONCE) as pool:
            finished = list(pool.map(lambda run: run(), runs))
        for run in finished:
            print(f"{run.scheme:8} {run.name:30} CPU {run.cpu:6.1%}  peak {run.peak / 2**20:6.1f} MiB"
                  f"  growth {run.growth / 2**20:5.1f} MiB  Esc {run.esc_took:.2f} s"
                  f"  captured {len(run.taken)}", file=sys.stderr)
            with self.subTest(server=run.name, line=run.scheme):
                self.check(run)
                if run.telnet and run.name == "renegotiation ping-pong":
                    reports = [line for line in run.stderr.splitlines() if "renegotiat" in line]
                    self.assertEqual(len(reports), 1, run.stderr)


if __name__ == "__main__":
    support.BINARIES.update(vantel=sys.argv[1])
    arguments = sys.argv[2:]
    if "--sanitized" in arguments:
        arguments.remove("--sanitized")
        SANITIZED = True
    unittest.main(argv=[sys.argv[0], *arguments])
