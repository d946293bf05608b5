#!/usr/bin/env python3
"""Network lines against awkward servers, end to end on the real binaries: a plain TCP server
behind `rfc2217:` that never answers the negotiation and sends soon after the connect; Esc and
break requests ending tolvex within a second on every kind of line and every stalled server,
during a connect and while the close lingers; a connection reset in the middle of a load, with
the bytes the peer never confirmed counted apart from those not sent.

usage: network_lines_e2e.py VANTEL TOLVEX [unittest options]
"""

import concurrent.futures
import fcntl
import os
import re
import select
import signal
import socket
import struct
import sys
import termios
import tempfile
import threading
import time
import unittest

import support
from support import LinePeer, TerminalSession, finish_in_time, port_environment, pump_for

IAC, DO, WILL = 255, 253, 251
COM_PORT = 44
REQUEST_LIMIT = 1.0  # from the request to the end of the program
RUNS_AT_ONCE = 3


class Server:
    """A listening socket on the loopback interface; `behaviour(server, connection)` runs in a
    thread for the first connection."""

    def __init__(self, behaviour):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.connection = None
        self.ended = threading.Event()  # the test is over: a behaviour that waits ends
        self.thread = threading.Thread(target=self.serve, args=(behaviour,), daemon=True)
        self.thread.start()

    def serve(self, behaviour):
        try:
            self.connection, _ = self.listener.accept()
        except OSError:
            return
        behaviour(self, self.connection)

    def close(self):
        self.ended.set()
        self.listener.close()
        self.thread.join(5)
        if self.connection:
            self.connection.close()


class ServerThatDoesNotNegotiate(unittest.TestCase):
    def test_every_byte_sent_during_the_negotiation_is_captured(self):
        def plain_sender(server, connection):
            time.sleep(0.3)
            connection.sendall(b"ABCDEFGH")
            server.ended.wait(20)  # stays up, reading nothing, until the test is over

        server = Server(plain_sender)
        self.addCleanup(server.close)
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        capture = os.path.join(directory.name, "cap.bin")
        session = TerminalSession([support.BINARIES["vantel"], capture],
                                  port_environment(COM2=f"rfc2217:127.0.0.1:{server.port}"))
        self.addCleanup(session.close)
        self.assertTrue(session.wait_for_screen("2F8".encode(), 10), bytes(session.screen))
        pump_for(session, 0.5)
        session.type(b"\x1b")
        status = finish_in_time(session, 10)

        self.assertEqual(status, 0, session.stderr)
        with open(capture, "rb") as f:
            self.assertEqual(f.read(), b"ABCDEFGH")
        said = [line for line in session.stderr.splitlines() if "RFC 2217" in line]
        self.assertEqual(said, [f"COM2=rfc2217:127.0.0.1:{server.port}: does not speak RFC 2217; "
                                "used as a plain TCP line"], session.stderr)
        self.assertTrue(session.settings_restored(), "the user's terminal")


# --- Lines whose far end stalls: each gives the port's value and what to close after ------

def agree_then_stall(server, connection):
    """Agrees to port control, then reads nothing and never closes."""
    connection.sendall(bytes([IAC, DO, COM_PORT, IAC, WILL, 0, IAC, DO, 0]))
    server.ended.wait(30)


def never_answer(server, connection):
    server.ended.wait(30)


def server_line(scheme, behaviour):
    def make():
        server = Server(behaviour)
        return f"{scheme}:127.0.0.1:{server.port}", [server.close]
    return make


def stalled_connect(scheme):
    """A listener whose accept queue is full: a further connect stays in progress (its SYNs
    are dropped) for as long as the test runs."""
    def make():
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        address = listener.getsockname()
        fillers = []
        while True:
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex(address)
            fillers.append(filler)
            _, writable, _ = select.select([], [filler], [], 0.3)
            if not writable:
                break  # this one did not get through: the queue is full
            assert len(fillers) < 8, "the accept queue never filled"
        closers = [listener.close] + [filler.close for filler in fillers]
        return f"{scheme}:127.0.0.1:{address[1]}", closers
    return make


def tty_not_reading():
    peer = LinePeer()
    return peer.path, [peer.close]


LINES = {
    "tty, a peer that reads nothing": (tty_not_reading, 1.0),
    "tcp:, a server that never reads": (server_line("tcp", never_answer), 1.0),
    "rfc2217:, a server that agrees and never reads": (server_line("rfc2217", agree_then_stall), 1.0),
    "rfc2217:, a server that never answers the negotiation":
        (server_line("rfc2217", never_answer), 0.5),
    "tcp:, a connect that stalls": (stalled_connect("tcp"), 0.5),
    "rfc2217:, a connect that stalls": (stalled_connect("rfc2217"), 0.5),
}
REQUESTS = {"Esc": b"\x1b", "SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM}


class Request:
    """tolvex sending a load on one line, asked to end after a while; how long it took."""

    def __init__(self, directory, line, request):
        self.line, self.request = line, request
        self.image = os.path.join(directory, "load.img")

    def __call__(self):
        make, delay = LINES[self.line]
        port, closers = make()
        session = TerminalSession([support.BINARIES["tolvex"], self.image],
                                  port_environment(COM1=port))
        try:
            pump_for(session, delay)
            self.running = session.process.poll() is None
            what = REQUESTS[self.request]
            asked = time.monotonic()
            if isinstance(what, bytes):
                session.type(what)
            else:
                session.signal(what)
            while session.process.poll() is None and time.monotonic() - asked < 10:
                pump_for(session, 0.005)
            self.took = time.monotonic() - asked
            self.status = finish_in_time(session, 5)
            self.stderr = session.stderr
            self.terminal_restored = session.settings_restored()
        finally:
            session.close()
            for close in closers:
                close()
        return self


class RequestsEndTheRunSoon(unittest.TestCase):
    def test_every_line_and_stalled_server_ends_within_a_second(self):
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "load.img"), "wb") as f:
                f.write(bytes((i * 13 + 5) & 0xFF for i in range(6000)))  # 12 s at 4800 baud
            runs = [Request(directory, line, request) for line in LINES for request in REQUESTS]
            with concurrent.futures.ThreadPoolExecutor(RUNS_AT_ONCE) as pool:
                done = list(pool.map(lambda run: run(), runs))
        for run in done:
            with self.subTest(line=run.line, request=run.request):
                self.assertTrue(run.running, "still running when asked")
                self.assertLess(run.took, REQUEST_LIMIT, run.stderr)
                self.assertEqual(run.status, 9, "aborted: " + run.stderr)
                self.assertTrue(run.terminal_restored, "the user's terminal")


class ResetMidFrame(unittest.TestCase):
    """A server with a small receive buffer that stops reading, so its window closes and the
    last bytes the line took wait unacknowledged in the program's socket; then it resets the
    connection. The line comes back on a second connection that takes the rest."""

    FRAME_IMAGE = bytes((i * 11 + 7) & 0xFF for i in range(1500))  # 3 s at 4800 baud

    def test_bytes_lost_in_the_reset_are_counted_as_not_confirmed(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)  # the smallest there is
        listener.bind(("127.0.0.1", 0))
        listener.listen(2)
        listener.settimeout(10)
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        image = os.path.join(directory.name, "load.img")
        with open(image, "wb") as f:
            f.write(self.FRAME_IMAGE)
        port = listener.getsockname()[1]
        session = TerminalSession([support.BINARIES["tolvex"], image],
                                  port_environment(COM1=f"tcp:127.0.0.1:{port}"))
        self.addCleanup(session.close)
        first, _ = listener.accept()
        pump_for(session, 2.5)  # the window is closed well before this
        held = struct.unpack("i", fcntl.ioctl(first, termios.FIONREAD, b"\0" * 4))[0]
        first.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        first.close()  # a reset: what it held is lost with it
        second, _ = listener.accept()
        self.addCleanup(second.close)
        status = finish_in_time(session, 60)
        second.settimeout(1)
        rest = bytearray()
        while True:
            try:
                chunk = second.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            rest += chunk

        self.assertEqual(status, 3, session.stderr)
        screen = bytes(session.screen).decode("utf-8", "replace")
        not_sent = re.search(r"не передано байтов: (\d+)", screen)
        self.assertIsNotNone(not_sent, screen)
        unconfirmed = re.findall(r"COM1=tcp:127\.0\.0\.1:\d+: (\d+) bytes sent were not "
                                 r"confirmed by the peer", session.stderr)
        self.assertEqual(len(unconfirmed), 1, session.stderr)
        self.assertGreater(int(unconfirmed[0]), 0, "the closed window held some back")
        frame = support.load_frame(self.FRAME_IMAGE)
        # Every byte of the lead byte and the frame: received before the reset, not confirmed
        # when it came, never sent, or received after the line was back.
        self.assertEqual(held + int(unconfirmed[0]) + int(not_sent.group(1)) + len(rest),
                         1 + len(frame), session.stderr)


if __name__ == "__main__":
    support.BINARIES.update(vantel=sys.argv[1], tolvex=sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
