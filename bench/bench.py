#!/usr/bin/env python3
"""Benchmarks of the real programs on pseudo-terminal pairs, each figure beside a reference
measured in the same run: bare per-byte writers for the sender, tio and picocom for the
terminals. A bare per-byte reader runs beside the terminals too: what a terminal that does
nothing but wait, read and show each byte costs, the floor under their CPU and latency figures.
Beside the times, counts that the machine's load cannot move: instructions (callgrind) and
system calls (strace) per byte, and the sender's status polls per character.

usage: bench.py --tolvex PATH --merlak PATH --vantel PATH --bare-writer PATH --bare-reader PATH
                [--tio PATH] [--picocom PATH] [--rounds N] [--machine quiet,busy]
                [--phases LIST] [--smoke] [--keep DIR]

Each program gets a pseudo-terminal as its controlling terminal, standard input and standard
output, and the far end of its serial line is a raw pseudo-terminal pair this script drives.
Every COMn variable is set here; no real serial port is touched. Each round runs every
measurement once (the counts only in the first round of each machine state); a busy round runs
them beside 15 processes that only spin. The figures are printed as a table, median and range
over the rounds; nothing is asserted.
"""

import argparse
import contextlib
import fcntl
import os
import pty
import random
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

# The load frame as the end-to-end tests build it, and their descriptor helper.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e"))
from support import close_quietly, load_frame  # noqa: E402

SENDER_RATE = 4800
LATENCY_GAP = 0.004  # after each measured byte, before the next program's
LATENCY_TIMEOUT = 0.5
BUSY_PROCESSES = 15
START_TIMEOUT = 5.0
SETTLE_SECONDS = 1.0
END_TIMEOUT = 3.0
MEMORY_LOOK_INTERVAL = 0.25

# How each kind of program is told to end from its keyboard.
QUIT_KEYS = {"ours": b"\x1b", "tio": b"\x14q", "picocom": b"\x01\x18", "bare": b"",
             "reader": b"\x1b"}
# What each kind shows once it is running.
READY_TEXT = {"tio": b"Connected", "picocom": b"Terminal ready", "reader": b"ready"}


def char_time(rate):
    return 10 / rate  # start, eight data bits, stop


# --- Process figures from /proc ----------------------------------------------------------------

class CpuSample:
    """CPU use of a process, all its threads together: clock ticks (utime + stime), run time in
    nanoseconds (schedstat), voluntary and involuntary context switches."""

    def __init__(self, pid):
        self.at = time.monotonic()
        self.ticks = self._ticks(pid)
        self.run_ns = 0
        self.voluntary = 0
        self.involuntary = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            self._add_task(f"/proc/{pid}/task/{task}")

    @staticmethod
    def _ticks(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)

    def _add_task(self, path):
        try:
            with open(f"{path}/schedstat") as f:
                self.run_ns += int(f.read().split()[0])
            with open(f"{path}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        self.voluntary += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        self.involuntary += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile


def cpu_sample(pid):
    try:
        return CpuSample(pid)
    except (FileNotFoundError, ProcessLookupError):
        return None


# --- Pseudo-terminals and programs -------------------------------------------------------------

def raw_pty_pair():
    master, slave = pty.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    os.set_blocking(master, False)
    return master, slave


def read_available(fd):
    """What `fd` holds now; b"" when nothing (or its other side closed)."""
    try:
        return os.read(fd, 65536)
    except (BlockingIOError, OSError):
        return b""


class LinePeer:
    """The far end of a serial line: the program gets the slave's path."""

    def __init__(self):
        self.master, self.slave = raw_pty_pair()
        self.path = os.ttyname(self.slave)
        self.received = bytearray()

    def close(self):
        close_quietly(self.master, self.slave)


class Program:
    """A program on a pseudo-terminal as its user's terminal; its screen is read and kept short
    (the count of bytes and the last few), its peak memory looked at while it runs. Given a
    `cpu`, it runs on that processor only."""

    def __init__(self, label, kind, argv, env, cwd, cpu=None):
        self.label = label
        self.kind = kind
        self.master, slave = pty.openpty()
        os.set_blocking(self.master, False)
        self.screen_count = 0
        self.screen_tail = bytearray()
        self.status = None
        self.peak = 0  # KiB
        self.memory_looked_at = 0.0
        self.stderr = tempfile.TemporaryFile()

        def become_session_leader():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if cpu is not None:
                os.sched_setaffinity(0, {cpu})

        self.process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=self.stderr,
                                        env=env, cwd=cwd, preexec_fn=become_session_leader)
        os.close(slave)
        self.pid = self.process.pid

    def pump(self):
        data = read_available(self.master)
        self.screen_count += len(data)
        self.screen_tail = (self.screen_tail + data)[-4096:]
        self.note_peak_memory()
        return data

    def note_peak_memory(self, every=MEMORY_LOOK_INTERVAL):
        """VmHWM, looked at now and then while the program runs. (The rusage of a child forked
        from this script counts the script's own size from before the exec.)"""
        now = time.monotonic()
        if self.status is not None or now - self.memory_looked_at < every:
            return
        self.memory_looked_at = now
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.peak = max(self.peak, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError):
            pass

    def reap(self, block=False):
        """True once the program has ended (its status kept)."""
        if self.status is not None:
            return True
        pid, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
        if pid == 0:
            return False
        self.status = os.waitstatus_to_exitcode(status)
        self.process.returncode = self.status  # reaped here, not by Popen
        return True

    def type(self, keys):
        try:
            os.write(self.master, keys)
        except OSError:
            pass

    def end(self):
        """Asks the program to quit from its keyboard; a termination signal, then a kill, if it
        does not."""
        self.note_peak_memory(every=0)
        self.type(QUIT_KEYS[self.kind])
        for sig in (None, signal.SIGTERM, signal.SIGKILL):
            if sig is not None and self.status is None:
                os.kill(self.pid, sig)
            deadline = time.monotonic() + END_TIMEOUT
            while not self.reap() and time.monotonic() < deadline:
                self.pump()
                time.sleep(0.01)
            if self.status is not None:
                break
        self.reap(block=True)

    def peak_kib(self):
        return self.peak or None

    def error_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace").strip()

    def close(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            self.reap(block=True)
        os.close(self.master)
        self.stderr.close()


class Bench:
    def __init__(self, binaries, workdir):
        self.binaries = binaries
        self.workdir = workdir
        self.machine = "quiet"  # the machine state being measured, in the names of kept files
        self.home = os.path.join(workdir, "home")  # no user configuration for tio or picocom
        os.makedirs(self.home, exist_ok=True)
        self.results = {}
        self.peak_kib = {}

    def environment(self, **ports):
        env = dict(os.environ)
        for n in range(1, 5):
            env[f"COM{n}"] = ports.get(f"COM{n}", "none")
        env["HOME"] = self.home
        env["LC_ALL"] = "C.UTF-8"
        env["TERM"] = "xterm"
        return env

    def start(self, label, kind, argv, peer, port="COM2", trace=None, cpu=None):
        env = self.environment(**{port: peer.path})
        if trace:
            env["SERIAL_TRACE"] = trace
        return Program(label, kind, argv, env, self.workdir, cpu)

    def note_memory(self, program):
        name = program.label.split(" ")[0]
        kib = program.peak_kib()
        if kib is not None:
            self.peak_kib[name] = max(self.peak_kib.get(name, 0), kib)

    def terminal_argv(self, kind, rate, peer, log=None):
        """tio, picocom or the bare reader on the line at `rate` (the reader takes the rate the
        far end sets), logging to `log` when given."""
        if kind == "reader":
            return [self.binaries["bare_reader"], peer.path] + ([log] if log else [])
        if kind == "tio":
            argv = [self.binaries["tio"], "-b", str(rate)]
            if log:
                argv += ["--log", "--log-file", log]
        else:
            argv = [self.binaries["picocom"], "-b", str(rate)]
            if log:
                argv += ["--logfile", log]
        return argv + [peer.path]

    def others(self):
        """The terminals that ours are measured against."""
        return [kind for kind in ("tio", "picocom") if self.binaries.get(kind)]

    def terminal_kinds(self):
        """Every terminal run beside ours: the references and the floor."""
        return self.others() + ["reader"]


class LineSession:
    """A program on its own line peer."""

    def __init__(self, bench, label, kind, argv, peer, port="COM2", trace=None, cpu=None):
        self.label = label
        self.kind = kind
        self.peer = peer
        self.program = bench.start(label, kind, argv, peer, port, trace, cpu)

    def pump(self):
        self.program.pump()
        self.peer.received += read_available(self.peer.master)

    def ready(self):
        if self.kind == "ours":
            return len(self.peer.received) > 0  # its lead byte
        return READY_TEXT[self.kind] in self.program.screen_tail

    def close(self, bench):
        if self.program.status is None:
            self.program.end()
        bench.note_memory(self.program)
        self.program.close()
        self.peer.close()


# --- Sizes -------------------------------------------------------------------------------------

FULL = {"sender_image": 9600, "capture_seconds": 12.5, "idle_seconds": 4.0, "latency_bytes": 50,
        "trace_bytes": 4096, "count_bytes": (2200, 200)}
SMOKE = {"sender_image": 200, "capture_seconds": 1.0, "idle_seconds": 0.5, "latency_bytes": 3,
         "trace_bytes": 200, "count_bytes": (400, 200)}


def wait_until(runs, done, seconds):
    """Pumps every run's screen and line until `done()` or `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while not done() and time.monotonic() < deadline:
        fds = [run.program.master for run in runs] + [run.peer.master for run in runs]
        select.select(fds, [], [], 0.01)
        for run in runs:
            run.pump()
    return done()


# --- Sender ------------------------------------------------------------------------------------

class SenderRun(LineSession):
    """A sender on its own line; the peer notes when the first and the last byte came, and the
    sender's CPU use at those moments."""

    def __init__(self, bench, label, kind, argv, peer, expected, trace=None):
        self.expected = expected
        self.first = self.last = None
        self.first_at = self.last_at = None
        super().__init__(bench, label, kind, argv, peer, port="COM1", trace=trace)

    def pump(self):
        self.program.pump()
        data = read_available(self.peer.master)
        if not data:
            return
        now = time.monotonic()
        if self.first is None:
            self.first, self.first_at = cpu_sample(self.program.pid), now
        self.peer.received += data
        self.last, self.last_at = cpu_sample(self.program.pid) or self.last, now

    def complete(self):
        return len(self.peer.received) >= len(self.expected)

    def figures(self):
        if not self.complete() or bytes(self.peer.received) != self.expected or not self.first:
            return None
        step = char_time(SENDER_RATE)
        # A pseudo-terminal hands a byte over as it starts: the last one still takes its time.
        line_time = self.last_at - self.first_at + step
        cpu_us = (self.last.run_ns - self.first.run_ns) / 1000
        bytes_timed = len(self.expected) - 1
        return {"line": line_time / (len(self.expected) * step), "cpu": cpu_us / bytes_timed,
                "wakeups": (self.last.voluntary - self.first.voluntary) / bytes_timed}


def sender_files(bench, size):
    """An image of `size` random bytes, and what tolvex sends for it (the lead byte and the
    frame) as a file for the bare writer."""
    image = random.Random(size).randbytes(size)
    image_path = os.path.join(bench.workdir, f"image-{size}.bin")
    frame_path = os.path.join(bench.workdir, f"frame-{size}.bin")
    expected = b"\x00" + load_frame(image)
    with open(image_path, "wb") as f:
        f.write(image)
    with open(frame_path, "wb") as f:
        f.write(expected)
    return image_path, frame_path, expected


def run_senders(runs, expected):
    ideal = len(expected) * char_time(SENDER_RATE)
    wait_until(runs, lambda: all(run.complete() for run in runs), 2 * ideal + START_TIMEOUT)
    wait_until(runs, lambda: all(run.program.reap() for run in runs), END_TIMEOUT)


BARE_WRITERS = 3  # copies of the floor, side by side with tolvex; their median is the floor


def median_of(figures, key):
    values = [f[key] for f in figures if f]
    return statistics.median(values) if values else None


def bench_sender(bench, sizes):
    """tolvex and several bare writers send the same frame, each on its own line, side by side:
    the floor is the median of the writers, so one that lands on an idle core (and wakes the
    faster for it) cannot halve it."""
    image_path, frame_path, expected = sender_files(bench, sizes["sender_image"])
    runs = []
    try:
        runs.append(SenderRun(bench, "tolvex", "ours", [bench.binaries["tolvex"], image_path],
                              LinePeer(), expected))
        for _ in range(BARE_WRITERS):
            peer = LinePeer()
            bare = [bench.binaries["bare_writer"], peer.path, str(SENDER_RATE), frame_path]
            runs.append(SenderRun(bench, "bare", "bare", bare, peer, expected))
        run_senders(runs, expected)
    finally:
        for run in runs:
            run.close(bench)
    ours, *theirs = (run.figures() for run in runs)
    names = {"line": "line time / limit", "cpu": "sender CPU per byte",
             "wakeups": "sender wake-ups per byte"}
    return {figure: (ours and ours[key], {"bare": median_of(theirs, key)})
            for key, figure in names.items()}


# --- Terminals: idle and receive latency -------------------------------------------------------

class TerminalRun(LineSession):
    """A terminal waiting, then shown single bytes, at its own rate. All of them run on one
    processor: the terminals are shown their bytes in turn, and a median latency then tells what
    each terminal does with a byte, not how busy the processor was that the scheduler put it on
    (apart, the same program's median varied by a third from round to round, and a bare reader
    came out slower than tio)."""

    def __init__(self, bench, label, kind, argv, peer, rate):
        super().__init__(bench, label, kind, argv, peer, cpu=max(os.sched_getaffinity(0)))
        self.rate = rate
        self.latencies = []
        self.idle = None


def start_terminals(bench):
    runs = []
    ours = [("vantel", bench.binaries["vantel"], 4800), ("merlak", bench.binaries["merlak"], 1200)]
    for name, path, rate in ours:
        runs.append(TerminalRun(bench, name, "ours", [path, "-d"], LinePeer(), rate))
    for kind in bench.terminal_kinds():
        for rate in (4800, 1200):
            peer = LinePeer()
            argv = bench.terminal_argv(kind, rate, peer)
            runs.append(TerminalRun(bench, f"{kind} {rate}", kind, argv, peer, rate))
    return runs


def measure_idle(runs, seconds):
    """Every terminal waits with nothing arriving, all at once."""
    wait_until(runs, lambda: False, SETTLE_SECONDS)
    before = {run.label: cpu_sample(run.program.pid) for run in runs}
    wait_until(runs, lambda: False, seconds)
    for run in runs:
        after = cpu_sample(run.program.pid)
        start = before[run.label]
        if start is None or after is None:
            continue
        run.idle = {"ticks": after.ticks - start.ticks,
                    "wakeups": (after.voluntary - start.voluntary) / (after.at - start.at)}


def time_one_byte(run, byte):
    """Writes one byte at the line's far end; the time until the terminal's screen changes."""
    run.pump()
    start = time.monotonic()
    os.write(run.peer.master, bytes([byte]))
    deadline = start + LATENCY_TIMEOUT
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([run.program.master], [], [], left)
        if ready:
            seen = time.monotonic()
            if run.program.pump():
                return seen - start


def measure_latency(runs, count):
    """Rounds of one byte per terminal in turn, so that a noisy moment touches them all."""
    letters = b"abcdefghijklmnopqrstuvwxyz"
    for number in range(count):
        for run in runs:
            latency = time_one_byte(run, letters[number % len(letters)])
            if latency is not None:
                run.latencies.append(latency)
            wait_until(runs, lambda: False, LATENCY_GAP)


def bench_terminals(bench, sizes):
    runs = start_terminals(bench)
    try:
        if not wait_until(runs, lambda: all(run.ready() for run in runs), START_TIMEOUT):
            late = [run.label for run in runs if not run.ready()]
            print(f"bench: not ready in {START_TIMEOUT} s: {', '.join(late)}", file=sys.stderr)
        measure_idle(runs, sizes["idle_seconds"])
        measure_latency(runs, sizes["latency_bytes"])
    finally:
        for run in runs:
            run.close(bench)
    by_label = {run.label: run for run in runs}
    figures = {}
    for name, rate in (("vantel", 4800), ("merlak", 1200)):
        refs = {kind: by_label[f"{kind} {rate}"] for kind in bench.terminal_kinds()}
        ours = by_label[name]
        median = lambda r: statistics.median(r.latencies) if r.latencies else None
        figures[f"latency median ({name})"] = (median(ours),
                                               {k: median(r) for k, r in refs.items()})
        for key in ("ticks", "wakeups"):
            value = lambda r: r.idle[key] if r.idle else None
            figures[f"idle {key} ({name})"] = (value(ours), {k: value(r) for k, r in refs.items()})
    return figures


# --- Sustained capture -------------------------------------------------------------------------

class CaptureRun(LineSession):
    """A capturing terminal fed by a peer that sends each byte when its stop bit would end."""

    def __init__(self, bench, label, kind, argv, peer, out_path, rate, data, trace=None):
        super().__init__(bench, label, kind, argv, peer, trace=trace)
        self.out_path = out_path
        self.rate = rate
        self.data = data
        self.written = 0
        self.fed_at = None
        self.done_at = None
        self.shown_before = 0
        self.cpu_first = self.cpu_last = None
        self.screen_end = self.expected_screen_end()

    def expected_screen_end(self):
        """What ours shows last, without the spacing: hex for vantel, the characters for
        merlak."""
        tail = self.data[-6:]
        if self.label == "vantel":
            return "".join(f"{b:02x}" for b in tail).encode()
        return bytes(tail)

    def begin(self):
        self.shown_before = self.program.screen_count
        self.cpu_first = self.cpu_last = cpu_sample(self.program.pid)

    def feed(self, t0, now):
        due = min(len(self.data), int((now - t0) / char_time(self.rate)))
        if due <= self.written:
            return
        try:
            self.written += os.write(self.peer.master, self.data[self.written:due])
        except BlockingIOError:
            return
        if self.written == len(self.data):
            self.fed_at = time.monotonic()

    def shown_all(self):
        if self.written < len(self.data):
            return False
        if self.kind == "ours":
            shown = bytes(b for b in self.program.screen_tail[-64:] if b not in b" \r\n")
            return shown.endswith(self.screen_end)
        return self.program.screen_count - self.shown_before >= len(self.data)

    def check_done(self, now):
        if self.done_at is None and self.shown_all():
            self.done_at = now
            self.cpu_last = cpu_sample(self.program.pid) or self.cpu_last

    def figures(self, t0):
        # A feeder that was late with the last bytes (a busy machine) is not the terminal's
        # delay: none can show a byte before it is sent.
        ideal = len(self.data) * char_time(self.rate)
        if self.fed_at is not None:
            ideal = max(ideal, self.fed_at - t0)
        cpu = wakeups = None
        if self.cpu_first and self.cpu_last and self.done_at:
            cpu = (self.cpu_last.run_ns - self.cpu_first.run_ns) / 1000 / len(self.data)
            wakeups = (self.cpu_last.voluntary - self.cpu_first.voluntary) / len(self.data)
        return {"time": (self.done_at - t0) / ideal if self.done_at else None,
                "cpu": cpu, "wakeups": wakeups, "lost": bytes_lost(self.data, self.captured())}

    def captured(self):
        try:
            with open(self.out_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""


def capture_data(rate, seconds):
    """Random bytes for the hex display, printable ones for the character display (one screen
    byte each, so that the end of the capture can be told on every screen)."""
    return paced_bytes(rate, int(seconds * rate / 10))


def paced_bytes(rate, count):
    rng = random.Random(rate)
    if rate == 4800:
        return rng.randbytes(count)
    return bytes(rng.randrange(0x21, 0x7F) for _ in range(count))


def start_captures(bench, sizes):
    runs = []
    for name, rate in (("vantel", 4800), ("merlak", 1200)):
        data = capture_data(rate, sizes["capture_seconds"])
        out = os.path.join(bench.workdir, f"{name}-out.bin")
        runs.append(CaptureRun(bench, name, "ours", [bench.binaries[name], "-d", out],
                               LinePeer(), out, rate, data))
        for kind in bench.terminal_kinds():
            log = os.path.join(bench.workdir, f"{kind}-{rate}-log.bin")
            peer = LinePeer()
            runs.append(CaptureRun(bench, f"{kind} {rate}", kind,
                                   bench.terminal_argv(kind, rate, peer, log), peer, log, rate,
                                   data))
    return runs


def bytes_lost(sent, got):
    """Sent bytes that are not in the capture, in order (a greedy match)."""
    matched = 0
    for byte in got:
        if matched < len(sent) and sent[matched] == byte:
            matched += 1
    return len(sent) - matched


def run_capture_feed(runs, t0, seconds):
    deadline = t0 + seconds * 1.05 + START_TIMEOUT
    while time.monotonic() < deadline and any(run.done_at is None for run in runs):
        now = time.monotonic()
        for run in runs:
            run.feed(t0, now)
            run.pump()
            run.check_done(now)
        fds = [run.program.master for run in runs] + [run.peer.master for run in runs]
        select.select(fds, [], [], 0.001)


def bench_capture(bench, sizes):
    runs = start_captures(bench, sizes)
    try:
        wait_until(runs, lambda: all(run.ready() for run in runs), START_TIMEOUT)
        wait_until(runs, lambda: False, SETTLE_SECONDS)
        for run in runs:
            run.begin()
        t0 = time.monotonic()
        run_capture_feed(runs, t0, sizes["capture_seconds"])
    finally:
        for run in runs:
            run.close(bench)  # ours writes its capture as it ends
    by_label = {run.label: run.figures(t0) for run in runs}
    figures = {}
    for name, rate in (("vantel", 4800), ("merlak", 1200)):
        refs = {kind: by_label[f"{kind} {rate}"] for kind in bench.terminal_kinds()}
        for figure, key in (("capture time / ideal", "time"), ("capture CPU per byte", "cpu"),
                            ("capture wake-ups per byte", "wakeups"),
                            ("capture bytes lost", "lost")):
            figures[f"{figure} ({name})"] = (by_label[name][key],
                                             {k: r[key] for k, r in refs.items()})
    return figures


# --- Line trace --------------------------------------------------------------------------------

def trace_cost_sender(bench, sizes, traces):
    """tolvex sends the same image once per entry of `traces` at the same time, each with that
    trace file (or none): the CPU per byte of each."""
    image_path, _, expected = sender_files(bench, sizes["trace_bytes"])
    runs = []
    try:
        for trace in traces:
            runs.append(SenderRun(bench, "tolvex", "ours", [bench.binaries["tolvex"], image_path],
                                  LinePeer(), expected, trace))
        run_senders(runs, expected)
    finally:
        for run in runs:
            run.close(bench)
    return [(run.figures() or {}).get("cpu") for run in runs]


def trace_cost_capture(bench, sizes, traces):
    """vantel -d captures the same paced bytes once per entry of `traces` at the same time."""
    data = capture_data(4800, sizes["trace_bytes"] * 10 / 4800)
    runs = []
    try:
        for index, trace in enumerate(traces):
            out = os.path.join(bench.workdir, f"trace-capture-{index}.bin")
            runs.append(CaptureRun(bench, "vantel", "ours", [bench.binaries["vantel"], "-d", out],
                                   LinePeer(), out, 4800, data, trace))
        wait_until(runs, lambda: all(run.ready() for run in runs), START_TIMEOUT)
        wait_until(runs, lambda: False, SETTLE_SECONDS)
        for run in runs:
            run.begin()
        t0 = time.monotonic()
        run_capture_feed(runs, t0, len(data) * char_time(4800))
    finally:
        for run in runs:
            run.close(bench)
    return [run.figures(t0)["cpu"] for run in runs]


TRACE_RUNS = 5  # of each, with the trace and without


def bench_trace(bench, sizes):
    """CPU per byte with a line trace over without: the median of several runs of each, all
    side by side, so that one run's luck with the cores (beside a spinning process, say) does
    not decide."""
    traces = []
    for number in range(TRACE_RUNS):
        traces += [None, os.path.join(bench.workdir, f"line-{number}.trace")]
    figures = {}
    for name, measure in (("tolvex", trace_cost_sender), ("vantel", trace_cost_capture)):
        cpus = measure(bench, sizes, traces)
        ratio = None
        if all(cpus):
            ratio = statistics.median(cpus[1::2]) / statistics.median(cpus[0::2])
        figures[f"trace CPU on/off ({name})"] = (ratio, {})
    return figures


# --- Counts: what a noisy machine cannot move -------------------------------------------------

# Each program runs the same input twice, long and short, under each counting tool. The count
# leaves out the program's start-up (with its scan of /proc, which grows with the processes
# that run beside it) and the bench's setting up: it starts when the work does, for a terminal
# when the bench begins to feed it (every terminal ready), for a sender when its peer has its
# first byte, and covers the bytes from there on. The difference of the two counts over the
# difference of those bytes is the cost per byte, with the end cancelled. All programs of one
# size and tool run side by side.
COUNT_START_TIMEOUT = 60.0  # valgrind starts slowly, the more so beside nine others
COUNT_END_TIMEOUT = 30.0
ZERO_TIMEOUT = 20.0  # for callgrind_control to reach a program blocked in a wait (ptrace)
COUNT_TOOLS = {"callgrind": "valgrind", "strace": "strace"}
# The driver's transmit wait: its status reads are the calls to the port-read function from
# these (the wait itself may be inlined into the send).
POLLING_FUNCTIONS = ("Async_Send", "Async_Wait_For")
PORT_READ_FUNCTION = "inportb"


def counting_prefix(tool, out):
    if tool == "callgrind":
        return ["valgrind", "-q", "--tool=callgrind", f"--callgrind-out-file={out}",
                "--compress-strings=no", "--compress-pos=no"]
    return ["strace", "-f", "-ttt", "-o", out]


def callgrind_counts(path):
    """(instructions, status polls) from a callgrind profile: the total of instructions run,
    and the calls to the port-read function from the transmit wait (None when the build
    inlined it away)."""
    instructions, polls, caller, callee = None, 0, "", ""
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                instructions = int(line.split()[1])
            elif line.startswith("fn="):
                caller = line[3:]
            elif line.startswith("cfn="):
                callee = line[4:]
            elif line.startswith("calls=") and callee.startswith(PORT_READ_FUNCTION) and \
                    caller.startswith(POLLING_FUNCTIONS):
                polls += int(line[6:].split()[0])
    return instructions, polls or None


# A line of `strace -f -ttt`: the thread (when it prints one), the time in seconds since the
# epoch, then a call ("read(3, ..." or "read(3, <unfinished ...>"), the rest of one that
# another thread's line split ("<... read resumed>..."), a signal ("--- SIGINT ...") or an end
# ("+++ exited with 0 +++").
STRACE_LINE = re.compile(r"(?:\d+\s+)?(\d+\.\d+)\s+(.*)")
STRACE_CALL = re.compile(r"(?:\w+|\?+)\(")


def strace_calls(path, start):
    """The system calls of a `strace -f -ttt` log that began at `start` (seconds since the
    epoch) or later; a call split into its start and its resumption counts once, at its
    start."""
    calls = 0
    with open(path, errors="replace") as f:
        for line in f:
            match = STRACE_LINE.match(line)
            if match and float(match[1]) >= start and STRACE_CALL.match(match[2]):
                calls += 1
    return calls


def zeroed(reply):
    """Whether callgrind_control's reply confirms the request (it exits with 0 even when it
    found no such program)."""
    return re.search(r"^\s*OK\.?\s*$", reply, re.MULTILINE) is not None


class CounterZeroing:
    """callgrind_control asked to zero a program's counters; the bench goes on meanwhile."""

    def __init__(self, pid):
        self.process = subprocess.Popen(["callgrind_control", "--zero", str(pid)],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.done = None  # True or False once it has answered

    def finished(self):
        if self.done is None and self.process.poll() is not None:
            reply = self.process.stdout.read().decode("utf-8", "replace")
            self.process.stdout.close()
            self.done = self.process.returncode == 0 and zeroed(reply)
        return self.done is not None

    def cancel(self):
        if self.done is None:
            self.process.kill()
            self.process.wait()
            self.process.stdout.close()
            self.done = False


class CountedRuns:
    """Every counted program once, side by side, on `size` bytes, under `tool`."""

    def __init__(self, bench, tool, size):
        self.bench, self.tool, self.size = bench, tool, size
        self.outputs = {}  # label -> the tool's output file
        self.captures, self.senders = [], []
        # label -> (when its count starts, in seconds since the epoch as strace writes them,
        # and the units done before then), or None where the start could not be set
        self.windows = {}
        self.zeroings = {}  # label -> CounterZeroing, for callgrind

    def wrapped(self, label, argv):
        name = f"count-{self.bench.machine}-{self.tool}-{self.size}-{label.replace(' ', '-')}"
        out = os.path.join(self.bench.workdir, name + ".out")
        self.outputs[label] = out
        return counting_prefix(self.tool, out) + argv

    def start_captures(self):
        bench = self.bench
        for name, rate in (("vantel", 4800), ("merlak", 1200)):
            data = paced_bytes(rate, self.size)
            out = os.path.join(bench.workdir, f"count-{name}.bin")
            self.captures.append(CaptureRun(
                bench, name, "ours", self.wrapped(name, [bench.binaries[name], "-d", out]),
                LinePeer(), out, rate, data))
            for kind in bench.terminal_kinds():
                label, peer = f"{kind} {rate}", LinePeer()
                log = os.path.join(bench.workdir, f"count-{kind}-{rate}.bin")
                argv = self.wrapped(label, bench.terminal_argv(kind, rate, peer, log))
                self.captures.append(CaptureRun(bench, label, kind, argv, peer, log, rate, data))

    def start_senders(self):
        bench = self.bench
        image_path, frame_path, expected = sender_files(bench, self.size)
        self.senders.append(SenderRun(
            bench, "tolvex", "ours", self.wrapped("tolvex", [bench.binaries["tolvex"], image_path]),
            LinePeer(), expected))
        peer = LinePeer()
        bare = [bench.binaries["bare_writer"], peer.path, str(SENDER_RATE), frame_path]
        self.senders.append(SenderRun(bench, "bare writer", "bare",
                                      self.wrapped("bare writer", bare), peer, expected))

    @staticmethod
    def units_done(run):
        return run.written if isinstance(run, CaptureRun) else len(run.peer.received)

    def open_window(self, run):
        """Starts `run`'s count now, or (callgrind) asks for it and tells whether it has
        started: the counters are zeroed once callgrind_control has returned."""
        if run.label in self.windows:
            return True
        if self.tool == "callgrind":
            if run.label not in self.zeroings:
                self.zeroings[run.label] = CounterZeroing(run.program.pid)
            zeroing = self.zeroings[run.label]
            if not zeroing.finished():
                return False
            if not zeroing.done:
                self.windows[run.label] = None
                return True
        self.windows[run.label] = (time.time(), self.units_done(run))
        return True

    def open_capture_windows(self):
        """Every terminal's count starts before the first byte is fed to any."""
        runs = self.captures
        if not wait_until(runs, lambda: all([self.open_window(run) for run in runs]),
                          ZERO_TIMEOUT):
            print("bench: counts: callgrind_control did not answer for every terminal",
                  file=sys.stderr)
        for run in runs:
            self.cancel_zeroing(run)

    def open_sender_windows(self):
        """A sender's count starts once its peer has its first byte: it is past its start-up."""
        for run in self.senders:
            if run.peer.received:
                self.open_window(run)

    def cancel_zeroing(self, run):
        if run.label in self.zeroings and run.label not in self.windows:
            self.zeroings[run.label].cancel()
            self.windows[run.label] = None

    def done(self):
        return all(run.done_at is not None for run in self.captures) and \
            all(run.complete() for run in self.senders)

    def feed(self, t0):
        deadline = t0 + 2 * self.size * char_time(1200) + COUNT_START_TIMEOUT
        while time.monotonic() < deadline and not self.done():
            now = time.monotonic()
            for run in self.captures:
                run.feed(t0, now)
                run.pump()
                run.check_done(now)
            for run in self.senders:
                run.pump()
            self.open_sender_windows()
            runs = self.captures + self.senders
            fds = [run.program.master for run in runs] + [run.peer.master for run in runs]
            select.select(fds, [], [], 0.001)

    def end(self):
        runs = self.captures + self.senders
        wait_until(runs, lambda: all([z.finished() for z in self.zeroings.values()]),
                   ZERO_TIMEOUT)
        self.open_sender_windows()
        for run in runs:
            self.cancel_zeroing(run)
            if not run.program.reap():
                run.program.type(QUIT_KEYS[run.kind])
        wait_until(runs, lambda: all(run.program.reap() for run in runs), COUNT_END_TIMEOUT)

    def run(self):
        """label -> (count, units counted), the count a tuple of the tool's figures."""
        runs = []
        try:
            self.start_captures()
            runs = list(self.captures)
            if not wait_until(runs, lambda: all(run.ready() for run in runs),
                              COUNT_START_TIMEOUT):
                print("bench: counts: not every terminal started", file=sys.stderr)
            wait_until(runs, lambda: False, SETTLE_SECONDS)
            self.open_capture_windows()
            self.start_senders()
            runs += self.senders
            for run in self.captures:
                run.begin()
            self.feed(time.monotonic())
            self.end()
        finally:
            for run in runs:
                self.cancel_zeroing(run)
                run.program.close()
                run.peer.close()
        return {run.label: self.count_of(run) for run in runs}

    def units_of(self, run):
        return len(run.data) if isinstance(run, CaptureRun) else len(run.expected)

    def count_of(self, run):
        """The tool's figures and the units they cover, for a run that ended by itself and did
        all its work, its count started; else (None, 0)."""
        path, window = self.outputs[run.label], self.windows.get(run.label)
        finished = run.done_at is not None if isinstance(run, CaptureRun) else run.complete()
        if run.program.status is None or not finished or not window or \
                not os.path.exists(path):
            return None, 0
        start, done_before = window
        units = self.units_of(run) - done_before
        if units <= 0:
            return None, 0
        if self.tool == "callgrind":
            return callgrind_counts(path), units
        return (strace_calls(path, start),), units


def per_byte(long_run, short_run, index):
    (long_count, long_units), (short_count, short_units) = long_run, short_run
    if not long_count or not short_count or long_units <= short_units:
        return None
    if long_count[index] is None or short_count[index] is None:
        return None
    return (long_count[index] - short_count[index]) / (long_units - short_units)


def counted(bench, sizes):
    """label -> {"instructions", "polls", "calls"} per byte."""
    figures = {}
    for tool, figure_names in (("callgrind", ("instructions", "polls")), ("strace", ("calls",))):
        if not shutil.which(COUNT_TOOLS[tool]):
            print(f"bench: without {COUNT_TOOLS[tool]}: no {tool} counts", file=sys.stderr)
            continue
        long_runs, short_runs = (CountedRuns(bench, tool, size).run()
                                 for size in sizes["count_bytes"])
        for label in long_runs:
            for index, name in enumerate(figure_names):
                figures.setdefault(label, {})[name] = per_byte(long_runs[label],
                                                               short_runs.get(label, (None, 0)),
                                                               index)
    return figures


def bench_counts(bench, sizes):
    by_label = counted(bench, sizes)
    value = lambda label, key: by_label.get(label, {}).get(key)
    figures = {}
    for key, figure in (("instructions", "instructions per byte"),
                        ("calls", "system calls per byte")):
        figures[f"{figure} (tolvex)"] = (value("tolvex", key), {"bare": value("bare writer", key)})
        for name, rate in (("vantel", 4800), ("merlak", 1200)):
            figures[f"{figure} ({name})"] = (
                value(name, key),
                {kind: value(f"{kind} {rate}", key) for kind in bench.terminal_kinds()})
    figures["status polls per character (tolvex)"] = (value("tolvex", "polls"), {})
    return figures


# --- Rounds and the busy machine ---------------------------------------------------------------

PHASES = {"counts": bench_counts, "sender": bench_sender, "capture": bench_capture,
          "terminals": bench_terminals, "trace": bench_trace}
ONCE_PER_MACHINE = ("counts",)  # counted, not timed: the first round's figures stand


class BusyMachine:
    """Processes that only spin, beside the measurements."""

    def __enter__(self):
        self.processes = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                          for _ in range(BUSY_PROCESSES)]
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            process.kill()
            process.wait()


def run_rounds(bench, sizes, rounds, machine, phases):
    """Each round: every phase once. Returns figure -> list of (ours, {reference: value})."""
    collected = {}
    for number in range(rounds):
        for phase in phases:
            if number > 0 and phase in ONCE_PER_MACHINE:
                continue
            started = time.monotonic()
            figures = PHASES[phase](bench, sizes)
            print(f"bench: {machine} round {number + 1}/{rounds}: {phase} took "
                  f"{time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
            for figure, value in figures.items():
                collected.setdefault(figure, []).append(value)
    return collected


# --- Table -------------------------------------------------------------------------------------

PEERS = ("tio", "picocom")
TERMINALS = PEERS + ("reader",)


class Goal:
    """A figure of the table: the references shown beside it, the ones its ratio is taken to
    (ours over the best of them in the same round), and the bounds on that ratio or on the
    value itself, each a number for every machine state or a {machine: number} for some."""

    def __init__(self, figure, style, shown=(), ratio_to=(), ratio_max=None, value_max=None):
        self.figure, self.style, self.shown, self.ratio_to = figure, style, shown, ratio_to
        self.ratio_max, self.value_max = ratio_max, value_max

    @staticmethod
    def bound(bounds, machine):
        return bounds.get(machine) if isinstance(bounds, dict) else bounds

    def text(self, machine):
        ratio, value = self.bound(self.ratio_max, machine), self.bound(self.value_max, machine)
        reference = "best" if len(self.ratio_to) > 1 else "".join(self.ratio_to)
        texts = ([f"<= {ratio:g} x {reference}"] if ratio is not None else []) + \
            ([f"<= {value:g}" if value else "0"] if value is not None else [])
        return ", ".join(texts) or "-"

    def verdict(self, values, ratios, machine):
        ratio, value = self.bound(self.ratio_max, machine), self.bound(self.value_max, machine)
        checks = ([(ratios, ratio)] if ratio is not None else []) + \
            ([(values, value)] if value is not None else [])
        if not checks:
            return "-"
        verdicts = [met(v, lambda x, b=b: x <= b) for v, b in checks]
        if "NO" in verdicts:
            return "NO"
        return "n/a" if "n/a" in verdicts else "yes"


def program_goals(name, rate, instructions_max):
    return [
        Goal(f"capture time / ideal ({name})", "{:.4f}", TERMINALS, value_max=1.001),
        Goal(f"capture bytes lost ({name})", "{:.0f}", TERMINALS, value_max=0),
        Goal(f"capture CPU per byte ({name})", "us", TERMINALS, ("reader",),
             ratio_max={"quiet": 1.10}),
        Goal(f"instructions per byte ({name})", "{:,.0f}", TERMINALS, ("reader",),
             value_max=instructions_max),
        Goal(f"system calls per byte ({name})", "{:.2f}", TERMINALS, ("reader",)),
        Goal(f"capture wake-ups per byte ({name})", "{:.2f}", TERMINALS, ("reader",)),
        Goal(f"latency median ({name})", "ms", TERMINALS, ("reader",),
             ratio_max={"quiet": 1.05, "busy": 1.12}),
        Goal(f"idle ticks ({name})", "{:.0f}", PEERS, value_max=0),
        Goal(f"idle wakeups ({name})", "{:.2f}", PEERS, value_max=1),
    ]


GOALS = [
    Goal("line time / limit", "{:.4f}", ("bare",), value_max=1.001),
    Goal("sender CPU per byte", "us", ("bare",), ("bare",), ratio_max=0.8),
    Goal("instructions per byte (tolvex)", "{:,.0f}", ("bare",), ("bare",)),
    Goal("status polls per character (tolvex)", "{:.1f}", value_max=64),
    Goal("system calls per byte (tolvex)", "{:.2f}", ("bare",), ("bare",), value_max=0.6),
    Goal("sender wake-ups per byte", "{:.3f}", ("bare",), ("bare",), value_max=0.15),
    *program_goals("vantel", 4800, 4000),
    *program_goals("merlak", 1200, 8000),
    Goal("trace CPU on/off (tolvex)", "{:.3f}", value_max=1.2),
    Goal("trace CPU on/off (vantel)", "{:.3f}", value_max=1.2),
]
MEMORY_GOAL_KIB = 2.5 * 1024
MEMORY_GOAL_RATIO = 1.35  # to the best peer


def formatted(value, style):
    if value is None:
        return "n/a"
    if style == "us":
        return f"{value:.1f} us"
    if style == "ms":
        return f"{value * 1000:.2f} ms"
    return style.format(value)


def spread(values, style):
    """Median and range of the rounds' values."""
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    text = formatted(statistics.median(values), style)
    if len(values) > 1:
        text += f" ({formatted(min(values), style)}-{formatted(max(values), style)})"
    return text


def round_ratios(rounds, kinds):
    """Ours over the best (smallest) reference of the same round, where both are above 0."""
    ratios = []
    for ours, refs in rounds:
        values = [refs.get(kind) for kind in kinds if refs.get(kind)]
        if ours is not None and values and min(values) > 0:
            ratios.append(ours / min(values))
    return ratios


def met(values, test):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    return "yes" if all(test(v) for v in values) else "NO"


# The figures shown for the bare reader too, in a row of its own below ours: how far under the
# best of tio and picocom a terminal that only waits, reads and shows gets.
FLOOR_FIGURES = ("capture CPU per byte (vantel)", "capture CPU per byte (merlak)",
                 "latency median (vantel)", "latency median (merlak)")


def present(bench, kinds):
    return [kind for kind in kinds if kind in ("bare", "reader") or kind in bench.others()]


def goal_row(bench, goal, rounds, machine):
    shown = present(bench, goal.shown)
    ours = [r[0] for r in rounds]
    refs = [spread([r[1].get(kind) for r in rounds], goal.style) for kind in shown]
    refs_text = " / ".join(f"{kind} {ref}" for kind, ref in zip(shown, refs)) or "-"
    ratios = round_ratios(rounds, present(bench, goal.ratio_to))
    ratio_text = spread(ratios, "{:.2f}") if ratios else "-"
    return [goal.figure, machine, spread(ours, goal.style), refs_text, ratio_text,
            goal.text(machine), goal.verdict(ours, ratios, machine)]


def floor_row(bench, goal, rounds, machine):
    floor = [(refs.get("reader"), refs) for _, refs in rounds]
    ratios = round_ratios(floor, bench.others())
    return ["  the bare reader's", machine, spread([r[0] for r in floor], goal.style),
            "-", spread(ratios, "{:.2f}") + " x best" if ratios else "-", "(floor)", "-"]


def table_rows(bench, collected, machine):
    rows = []
    for goal in GOALS:
        rounds = collected.get(goal.figure)
        if not rounds:
            continue
        rows.append(goal_row(bench, goal, rounds, machine))
        if goal.figure in FLOOR_FIGURES:
            rows.append(floor_row(bench, goal, rounds, machine))
    return rows


def memory_rows(bench):
    rows = []
    refs = [bench.peak_kib.get(kind) for kind in bench.others()]
    for name in ("tolvex", "vantel", "merlak"):
        kib = bench.peak_kib.get(name)
        if kib is None:
            continue
        ref_text = " / ".join(f"{kind} {kib_text(v)}" for kind, v in zip(bench.others(), refs))
        best = [v for v in refs if v]
        ratio = kib / min(best) if best else None
        within = kib <= MEMORY_GOAL_KIB and (ratio is None or ratio <= MEMORY_GOAL_RATIO)
        rows.append([f"peak resident ({name})", "all", kib_text(kib), ref_text or "-",
                     f"{ratio:.2f}" if ratio else "-",
                     f"<= 2.50 MiB, <= {MEMORY_GOAL_RATIO:g} x best", "yes" if within else "NO"])
    return rows


def kib_text(kib):
    return "n/a" if kib is None else f"{kib / 1024:.2f} MiB"


def print_table(rows, rounds):
    header = ["figure", "machine", f"ours: median (min-max) of {rounds}", "references",
              "ratio", "goal", "met"]
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    line = lambda cells: "  ".join(str(c).ljust(w) for c, w in zip(cells, widths)).rstrip()
    print(line(header))
    print(line(["-" * w for w in widths]))
    for row in rows:
        print(line(row))


# --- Main --------------------------------------------------------------------------------------

def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("tolvex", "merlak", "vantel", "bare-writer", "bare-reader"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--tio")
    parser.add_argument("--picocom")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--machine", default="quiet,busy",
                        help="quiet, busy or both (comma-separated), in that order")
    parser.add_argument("--phases", default=",".join(PHASES),
                        help="which measurements, of " + ", ".join(PHASES))
    parser.add_argument("--smoke", action="store_true",
                        help="one short round of each measurement, to see that all of it runs")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep the working folder (profiles, traces, captures) in DIR")
    return parser.parse_args()


def main():
    arguments = parse_arguments()
    binaries = {name: os.path.abspath(getattr(arguments, name))
                for name in ("tolvex", "merlak", "vantel", "bare_writer", "bare_reader", "tio",
                             "picocom")
                if getattr(arguments, name)}
    sizes = SMOKE if arguments.smoke else FULL
    rounds = 1 if arguments.smoke else arguments.rounds
    phases = arguments.phases.split(",")
    rows = []
    with working_folder(arguments.keep) as workdir:
        bench = Bench(binaries, workdir)
        for machine in arguments.machine.split(","):
            bench.machine = machine
            if machine == "busy":
                with BusyMachine():
                    collected = run_rounds(bench, sizes, rounds, machine, phases)
            else:
                collected = run_rounds(bench, sizes, rounds, machine, phases)
            rows += table_rows(bench, collected, machine)
        rows += memory_rows(bench)
    print_table(rows, rounds)
    if arguments.keep:
        print(f"bench: the profiles, traces and captures are kept in {workdir}", file=sys.stderr)


def working_folder(keep):
    """The folder of the profiles, traces, captures and files sent: `keep` (made if need be,
    left in place) when given, else a temporary one removed at the end."""
    if not keep:
        return tempfile.TemporaryDirectory(prefix="serial-bench-")
    os.makedirs(keep, exist_ok=True)
    return contextlib.nullcontext(os.path.abspath(keep))


if __name__ == "__main__":
    main()
