#!/usr/bin/env python3
"""Network lines against awkward servers, end to end on the real binaries: a plain TCP server
behind `rfc2217:` that never answers the negotiation and sends soon after the connect.

usage: network_lines_e2e.py VANTEL [unittest options]
"""

import os
import socket
import sys
import tempfile
import threading
import time
import unittest

import support
from support import TerminalSession, port_environment, pump_for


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


def finish(session, seconds):
    """Waits for the program to end, taking its screen; its status (killed after `seconds`)."""
    deadline = time.monotonic() + seconds
    while session.process.poll() is None and time.monotonic() < deadline:
        pump_for(session, 0.02)
    if session.process.poll() is None:
        session.process.kill()
    pump_for(session, 0.05)
    status = session.process.wait()
    session.stderr = session.process.stderr.read().decode("utf-8", "replace")
    return status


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
        status = finish(session, 10)

        self.assertEqual(status, 0, session.stderr)
        with open(capture, "rb") as f:
            self.assertEqual(f.read(), b"ABCDEFGH")
        said = [line for line in session.stderr.splitlines() if "RFC 2217" in line]
        self.assertEqual(said, [f"COM2=rfc2217:127.0.0.1:{server.port}: does not speak RFC 2217; "
                                "used as a plain TCP line"], session.stderr)
        self.assertTrue(session.settings_restored(), "the user's terminal")


if __name__ == "__main__":
    support.BINARIES.update(vantel=sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]])
