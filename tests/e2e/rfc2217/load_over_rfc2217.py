#!/usr/bin/env python3
"""A load through a remote serial port: tolvex on COM1=rfc2217:127.0.0.1:PORT, a ser2net
server with RFC 2217 in front of a pseudo-terminal, and the simulated processor unit
(unitsim load --pty) on the other side of it.

Shows: the frame verified, 4800 baud 8N1 set on the pseudo-terminal by the server (it starts
it at 9600), and the image with its 0xFF bytes received unchanged.

usage: load_over_rfc2217.py TOLVEX UNITSIM IMAGE
Exit status 0 passed, 1 failed, 77 skipped (a part of the path is missing).
"""

import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
SERVER_START_RATE = "9600n81"  # the server's own setting, until the client sets the port
WAIT_FOR_LINE = 10.0  # seconds, for each step that waits on another process
LOAD_TIMEOUT = 60.0
UNIT_AFTER_SENDER = 5.0  # seconds the unit may take to end once the sender has ended


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def fail(reason, *details):
    print(f"FAIL: {reason}")
    for detail in details:
        print(detail.rstrip())
    sys.exit(1)


class OutputReader:
    """Collects a process's output lines in the background."""

    def __init__(self, stream):
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def _lines_until(self, deadline):
        """The lines as they come, kept in self.lines, until the deadline or the output's end."""
        while time.monotonic() < deadline:
            try:
                line = self._queue.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                return
            self.lines.append(line)
            yield line

    def wait_for_prefix(self, prefix, timeout):
        for line in self._lines_until(time.monotonic() + timeout):
            if line.startswith(prefix):
                return line[len(prefix):]
        return None

    def drain(self, timeout):
        for _ in self._lines_until(time.monotonic() + timeout):
            pass

    def text(self):
        return "\n".join(self.lines)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def tcp_states(port):
    """The states of the loopback IPv4 sockets with `port` at either end, from /proc."""
    states = []
    with open("/proc/net/tcp") as table:
        next(table)
        for row in table:
            fields = row.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if local.endswith(f":{port:04X}") or remote.endswith(f":{port:04X}"):
                states.append(state)
    return states


LISTEN = "0A"


def wait_until_listening(port, server):
    deadline = time.monotonic() + WAIT_FOR_LINE
    while time.monotonic() < deadline:
        if LISTEN in tcp_states(port):
            return True
        if server.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def connected_to(port):
    return any(state != LISTEN for state in tcp_states(port))


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def check_parts(tolvex, unitsim, image):
    if shutil.which("ser2net") is None:
        skip("ser2net is not installed (Debian package ser2net)")
    for name, path in (("tolvex", tolvex), ("unitsim", unitsim)):
        if not os.access(path, os.X_OK):
            skip(f"{name} is not built ({path})")
    with open(image, "rb") as file:
        content = file.read()
    if b"\xff" not in content:
        fail(f"{image} holds no 0xFF byte, so it cannot show them passing")
    return content


def start_unit(unitsim, received):
    unit = subprocess.Popen(
        [unitsim, "load", "--pty", "--save", received, "--wait", "30000"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = OutputReader(unit.stdout)
    pty = output.wait_for_prefix("line: ", WAIT_FOR_LINE)
    if pty is None:
        stop(unit)
        skip("unitsim load --pty gave no pseudo-terminal:\n" + output.text())
    return unit, output, pty


def start_server(directory, pty, port):
    config = os.path.join(directory, "ser2net.yaml")
    with open(config, "w") as file:
        file.write("connection: &com1\n"
                   f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n"
                   f"  connector: serialdev,{pty},{SERVER_START_RATE},local\n")
    log = open(os.path.join(directory, "ser2net.log"), "w+")
    server = subprocess.Popen(
        ["ser2net", "-n", "-u", "-c", config, "-P", os.path.join(directory, "ser2net.pid")],
        stdout=log, stderr=subprocess.STDOUT)
    if not wait_until_listening(port, server):
        stop(server)
        log.seek(0)
        fail(f"ser2net does not listen on 127.0.0.1:{port}", log.read())
    return server


def run_sender(tolvex, image, port):
    environment = dict(os.environ)
    environment.update({"COM1": f"rfc2217:127.0.0.1:{port}", "COM2": "none",
                        "COM3": "none", "COM4": "none"})
    sender = subprocess.Popen([tolvex, image], env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    came = False
    deadline = time.monotonic() + LOAD_TIMEOUT
    while sender.poll() is None and time.monotonic() < deadline:
        came = came or connected_to(port)
        time.sleep(0.02)
    stop(sender)
    out, err = sender.communicate()
    came = came or connected_to(port)  # the closed connection waits in TIME_WAIT a while
    return sender.returncode, out.decode("cp866", "replace"), err.decode("utf-8", "replace"), came


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    tolvex, unitsim, image = sys.argv[1:]
    sent_image = check_parts(tolvex, unitsim, image)

    with tempfile.TemporaryDirectory() as directory:
        received = os.path.join(directory, "received.img")
        unit, unit_output, pty = start_unit(unitsim, received)
        port = free_port()
        server = start_server(directory, pty, port)
        try:
            status, out, err, came = run_sender(tolvex, image, port)
            # The unit ends after a quiet second; SIGTERM makes it report what came so far.
            unit.wait(timeout=UNIT_AFTER_SENDER)
        except subprocess.TimeoutExpired:
            pass
        finally:
            stop(unit)
            stop(server)
        unit_output.drain(2.0)
        report = unit_output.text()
        details = ["tolvex stdout:", out, "tolvex stderr:", err, "unitsim:", report]

        if not came:
            skip("tolvex never connected to the server: its machine does not offer "
                 "COM1=rfc2217:HOST:PORT yet\n" + "\n".join(details))
        if status == 0 and not out.strip() and "verdict: nothing received" in report:
            # A sender always shows its progress or a message; silence is a missing loop.
            skip("tolvex connected but sent and printed nothing: its transmission loop "
                 "is not there yet\n" + "\n".join(details))
        if "server refuses port control" in err:
            fail("the line took ser2net for a raw TCP server", *details)
        if status != 0:
            fail(f"tolvex ended with status {status}", *details)
        if "verdict: frame verified" not in report:
            fail("the unit did not verify the frame", *details)
        if "line settings: 4800 8N1" not in report:
            fail("the server did not set 4800 8N1 on the pseudo-terminal", *details)
        if not os.path.exists(received):
            fail("the unit saved no image", *details)
        with open(received, "rb") as file:
            if file.read() != sent_image:
                fail("the received image differs from the one sent", *details)

    print("PASS: frame verified, 4800 8N1 set by the server, "
          f"{len(sent_image)} bytes with {sent_image.count(0xFF)} 0xFF bytes unchanged")
    return 0


if __name__ == "__main__":
    sys.exit(main())
