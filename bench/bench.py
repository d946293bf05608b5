#!/usr/bin/env python3
"""Benchmarks of the real programs on pseudo-terminal pairs, with tio and picocom alongside.

usage: bench.py --tolvex PATH --merlak PATH --vantel PATH [--tio PATH] [--picocom PATH]
                [--phases sender,terminals,capture,trace]

Each program gets a pseudo-terminal as its controlling terminal, standard input and standard
output, and the far end of its serial line is a raw pseudo-terminal pair this script drives.
Every COMn variable is set here; no real serial port is touched. The figures are printed as a
table; nothing is asserted.
"""

import argparse
import fcntl
import os
import pty
import random
import select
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

SENDER_IMAGE_SIZE = 4096
SENDER_RATE = 4800
IDLE_SECONDS = 10.0
LATENCY_ROUNDS = 200
LATENCY_GAP = 0.004  # after each measured byte, before the next program's
LATENCY_TIMEOUT = 0.5
CAPTURE_BYTES = 60000
CAPTURE_RATE = 4800
TRACE_BYTES = 4096
START_TIMEOUT = 5.0
SETTLE_SECONDS = 1.0
END_TIMEOUT = 3.0
MEMORY_LOOK_INTERVAL = 0.25

# How each kind of program is told to end from its keyboard.
QUIT_KEYS = {"ours": b"\x1b", "tio": b"\x14q", "picocom": b"\x01\x18"}
# What each kind shows once it is running.
READY_TEXT = {"tio": b"Connected", "picocom": b"Terminal ready"}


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
    (the count of bytes and the last few), its peak memory looked at while it runs."""

    def __init__(self, label, kind, argv, env, cwd):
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

    def start(self, label, kind, argv, peer, port="COM2", trace=None):
        env = self.environment(**{port: peer.path})
        if trace:
            env["SERIAL_TRACE"] = trace
        return Program(label, kind, argv, env, self.workdir)

    def note_memory(self, program):
        name = program.label.split(" ")[0]
        kib = program.peak_kib()
        if kib is not None:
            self.peak_kib[name] = max(self.peak_kib.get(name, 0), kib)

    def terminal_argv(self, kind, rate, peer, log=None):
        """tio and picocom on the line at `rate`, logging to `log` when given."""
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
        return [kind for kind in ("tio", "picocom") if self.binaries.get(kind)]


# --- Sender ------------------------------------------------------------------------------------

def bench_sender(bench):
    """tolvex sends a 4096-byte image; the peer times the bytes as they arrive."""
    image = random.Random(11).randbytes(SENDER_IMAGE_SIZE)
    image_path = os.path.join(bench.workdir, "image.bin")
    with open(image_path, "wb") as f:
        f.write(image)
    expected = b"\x00" + load_frame(image)
    peer = LinePeer()
    program = bench.start("tolvex", "ours", [bench.binaries["tolvex"], image_path], peer, "COM1")
    ideal = len(expected) * char_time(SENDER_RATE)
    first = last = None
    deadline = time.monotonic() + 2 * ideal + START_TIMEOUT
    try:
        while len(peer.received) < len(expected) and time.monotonic() < deadline:
            ready, _, _ = select.select([peer.master, program.master], [], [], 0.05)
            if program.master in ready:
                program.pump()
            if peer.master in ready:
                data = read_available(peer.master)
                if data and first is None:
                    first = cpu_sample(program.pid)
                peer.received += data
                if data:
                    last = cpu_sample(program.pid)
        deadline = time.monotonic() + END_TIMEOUT
        while not program.reap() and time.monotonic() < deadline:
            program.pump()
            time.sleep(0.01)
        if program.status is None:
            program.end()
        bench.note_memory(program)
    finally:
        program.close()
        peer.close()
    sent_whole = bytes(peer.received) == expected
    results = bench.results
    if first is None or last is None or not sent_whole:
        note = f"got {len(peer.received)} of {len(expected)} bytes"
        results["sender line use"] = {"tolvex": None, "note": note}
        results["sender CPU"] = {"tolvex": None, "note": note}
        return
    # A pseudo-terminal hands a byte over as it starts: the last one still takes its time.
    measured = last.at - first.at + char_time(SENDER_RATE)
    results["sender line use"] = {"tolvex": ideal / measured,
                                  "note": f"{len(expected)} bytes in {measured:.3f} s, "
                                          f"ideal {ideal:.3f} s"}
    cpu_seconds = (last.run_ns - first.run_ns) / 1e9
    ticks = last.ticks - first.ticks
    wall = last.at - first.at
    results["sender CPU"] = {"tolvex": cpu_seconds / wall,
                             "note": f"{cpu_seconds * 1000:.0f} ms CPU ({ticks} ticks) "
                                     f"in {wall:.2f} s"}


# --- Terminals: idle and receive latency -------------------------------------------------------

class LineSession:
    """A terminal on its own line peer."""

    def __init__(self, bench, label, kind, argv, peer, trace=None):
        self.label = label
        self.kind = kind
        self.peer = peer
        self.program = bench.start(label, kind, argv, peer, trace=trace)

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


class TerminalRun(LineSession):
    """A terminal waiting, then shown single bytes, at its own rate."""

    def __init__(self, bench, label, kind, argv, peer, rate):
        super().__init__(bench, label, kind, argv, peer)
        self.rate = rate
        self.latencies = []
        self.idle = None


def start_terminals(bench):
    runs = []
    ours = [("vantel", bench.binaries["vantel"], 4800), ("merlak", bench.binaries["merlak"], 1200)]
    for name, path, rate in ours:
        peer = LinePeer()
        runs.append(TerminalRun(bench, name, "ours", [path, "-d"], peer, rate))
    for kind in bench.others():
        for rate in (4800, 1200):
            peer = LinePeer()
            argv = bench.terminal_argv(kind, rate, peer)
            runs.append(TerminalRun(bench, f"{kind} {rate}", kind, argv, peer, rate))
    return runs


def pump_all(runs, seconds, until=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if until and until():
            return True
        fds = [run.program.master for run in runs] + [run.peer.master for run in runs]
        select.select(fds, [], [], min(0.05, max(0.0, deadline - time.monotonic())))
        for run in runs:
            run.pump()
    return until() if until else True


def measure_idle(runs):
    """Every terminal waits with nothing arriving, all at once."""
    pump_all(runs, SETTLE_SECONDS)
    before = {run.label: cpu_sample(run.program.pid) for run in runs}
    pump_all(runs, IDLE_SECONDS)
    for run in runs:
        after = cpu_sample(run.program.pid)
        start = before[run.label]
        if start is None or after is None:
            continue
        seconds = after.at - start.at
        run.idle = {"ticks": after.ticks - start.ticks,
                    "cpu_us": (after.run_ns - start.run_ns) / 1000,
                    "wakeups": (after.voluntary - start.voluntary) / seconds,
                    "involuntary": (after.involuntary - start.involuntary) / seconds}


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


def measure_latency(runs):
    """Rounds of one byte per terminal in turn, so that a noisy moment touches them all."""
    letters = b"abcdefghijklmnopqrstuvwxyz"
    for round_number in range(LATENCY_ROUNDS):
        for run in runs:
            latency = time_one_byte(run, letters[round_number % len(letters)])
            if latency is not None:
                run.latencies.append(latency)
            pump_all(runs, LATENCY_GAP)


def bench_terminals(bench):
    runs = start_terminals(bench)
    try:
        if not pump_all(runs, START_TIMEOUT, until=lambda: all(run.ready() for run in runs)):
            late = [run.label for run in runs if not run.ready()]
            print(f"bench: not ready in {START_TIMEOUT} s: {', '.join(late)}", file=sys.stderr)
            for run in runs:
                if not run.ready() and run.program.reap():
                    print(f"  {run.label}: {run.program.error_text()}", file=sys.stderr)
        measure_idle(runs)
        measure_latency(runs)
    finally:
        for run in runs:
            run.close(bench)
    record_terminal_results(bench, runs)


def record_terminal_results(bench, runs):
    by_label = {run.label: run for run in runs}
    for name, rate in (("vantel", 4800), ("merlak", 1200)):
        compared = [by_label[name]] + [by_label[f"{kind} {rate}"] for kind in bench.others()]
        for figure, value in (("idle CPU ticks", lambda r: r.idle and r.idle["ticks"]),
                              ("idle wake-ups/s", lambda r: r.idle and r.idle["wakeups"]),
                              ("latency median", latency_median),
                              ("latency max", latency_max)):
            row = {run.kind if run.kind != "ours" else name: value(run) for run in compared}
            ours = by_label[name]
            row["note"] = terminal_note(figure, ours)
            bench.results[f"{figure} ({name})"] = row


def latency_median(run):
    return statistics.median(run.latencies) if run.latencies else None


def latency_max(run):
    return max(run.latencies) if run.latencies else None


def terminal_note(figure, run):
    if figure.startswith("idle") and run.idle:
        return (f"{run.idle['cpu_us']:.0f} us CPU, {run.idle['involuntary']:.1f} "
                f"involuntary/s in {IDLE_SECONDS:.0f} s")
    if figure.startswith("latency"):
        return f"{len(run.latencies)} of {LATENCY_ROUNDS} bytes seen, at {run.rate} baud"
    return ""


# --- Sustained capture -------------------------------------------------------------------------

class CaptureRun(LineSession):
    """A capturing terminal fed by a peer that sends each byte when its stop bit would end."""

    def __init__(self, bench, label, kind, argv, peer, out_path, trace=None):
        super().__init__(bench, label, kind, argv, peer, trace)
        self.out_path = out_path
        self.written = 0
        self.max_lateness = 0.0
        self.done_at = None
        self.shown_before = 0
        self.cpu_first = self.cpu_last = None

    def begin(self):
        self.shown_before = self.program.screen_count
        self.cpu_first = self.cpu_last = cpu_sample(self.program.pid)

    def feed(self, data, t0, now):
        step = char_time(CAPTURE_RATE)
        due = min(len(data), int((now - t0) / step))
        if due <= self.written:
            return
        self.max_lateness = max(self.max_lateness, now - (t0 + (self.written + 1) * step))
        try:
            self.written += os.write(self.peer.master, data[self.written:due])
        except BlockingIOError:
            pass

    def check_done(self, now):
        """Ours ends by itself once its buffer is full; tio and picocom have shown every byte
        (their logs may lag behind, written in blocks)."""
        if self.done_at is not None:
            return
        if self.kind == "ours":
            done = self.program.reap()
        else:
            done = self.program.screen_count - self.shown_before >= CAPTURE_BYTES
        if done:
            self.done_at = now
        elif self.cpu_last and now - self.cpu_last.at >= MEMORY_LOOK_INTERVAL:
            self.cpu_last = cpu_sample(self.program.pid) or self.cpu_last

    def cpu_share(self):
        first, last = self.cpu_first, self.cpu_last
        if not first or not last or last.at <= first.at:
            return None
        return (last.run_ns - first.run_ns) / 1e9 / (last.at - first.at)

    def captured(self):
        try:
            with open(self.out_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""


def start_captures(bench):
    runs = []
    out = os.path.join(bench.workdir, "vantel-out.bin")
    peer = LinePeer()
    runs.append(CaptureRun(bench, "vantel", "ours", [bench.binaries["vantel"], "-d", out],
                           peer, out))
    for kind in bench.others():
        log = os.path.join(bench.workdir, f"{kind}-log.bin")
        peer = LinePeer()
        runs.append(CaptureRun(bench, kind, kind,
                               bench.terminal_argv(kind, CAPTURE_RATE, peer, log), peer, log))
    return runs


def bytes_lost(sent, got):
    """Sent bytes that are not in the capture, in order (a greedy match)."""
    matched = 0
    for byte in got:
        if matched < len(sent) and sent[matched] == byte:
            matched += 1
    return len(sent) - matched


def run_capture_feed(runs, data, t0, ideal):
    deadline = t0 + ideal * 1.05 + START_TIMEOUT
    step = char_time(CAPTURE_RATE)
    while time.monotonic() < deadline and any(run.done_at is None for run in runs):
        now = time.monotonic()
        for run in runs:
            run.feed(data, t0, now)
            run.pump()
            run.check_done(now)
        next_due = t0 + (min(run.written for run in runs) + 1) * step
        fds = [run.program.master for run in runs if run.program.status is None]
        fds += [run.peer.master for run in runs]
        select.select(fds, [], [], min(0.002, max(0.0, next_due - time.monotonic())))


def bench_capture(bench):
    data = random.Random(CAPTURE_BYTES).randbytes(CAPTURE_BYTES)
    runs = start_captures(bench)
    ideal = CAPTURE_BYTES * char_time(CAPTURE_RATE)
    try:
        pump_all(runs, START_TIMEOUT, until=lambda: all(run.ready() for run in runs))
        pump_all(runs, SETTLE_SECONDS)
        for run in runs:
            run.begin()
        t0 = time.monotonic()
        run_capture_feed(runs, data, t0, ideal)
    finally:
        for run in runs:
            run.close(bench)
    rows = {"capture bytes lost": {}, "capture time / ideal": {}, "capture CPU": {}}
    for run in runs:
        rows["capture bytes lost"][run.label] = bytes_lost(data, run.captured())
        rows["capture time / ideal"][run.label] = (run.done_at - t0) / ideal if run.done_at else None
        rows["capture CPU"][run.label] = run.cpu_share()
    rows["capture bytes lost"]["note"] = f"{CAPTURE_BYTES} random bytes at {CAPTURE_RATE} baud"
    rows["capture time / ideal"]["note"] = (f"ideal {ideal:.1f} s; the peer was at most "
                                            f"{runs[0].max_lateness * 1000:.1f} ms late")
    rows["capture CPU"]["note"] = "while capturing (ours shows the bytes too, with -d)"
    bench.results.update(rows)


# --- Line trace --------------------------------------------------------------------------------

def sender_cpu_per_byte(bench, traces):
    """tolvex sends the same image once per entry of TRACES at the same time, each with that
    trace file (or none): the CPU seconds per byte of each, from its first byte to its last."""
    image = random.Random(TRACE_BYTES).randbytes(TRACE_BYTES)
    image_path = os.path.join(bench.workdir, "trace-image.bin")
    with open(image_path, "wb") as f:
        f.write(image)
    expected = b"\x00" + load_frame(image)
    runs = []
    for trace in traces:
        peer = LinePeer()
        program = bench.start("tolvex", "ours", [bench.binaries["tolvex"], image_path], peer,
                              "COM1", trace)
        runs.append({"peer": peer, "program": program, "first": None, "last": None})
    deadline = time.monotonic() + 2 * len(expected) * char_time(SENDER_RATE) + START_TIMEOUT
    try:
        while (any(len(r["peer"].received) < len(expected) for r in runs)
               and time.monotonic() < deadline):
            fds = [r["peer"].master for r in runs] + [r["program"].master for r in runs]
            select.select(fds, [], [], 0.05)
            for run in runs:
                run["program"].pump()
                data = read_available(run["peer"].master)
                if data:
                    run["first"] = run["first"] or cpu_sample(run["program"].pid)
                    run["peer"].received += data
                    run["last"] = cpu_sample(run["program"].pid)
    finally:
        for run in runs:
            run["program"].end()
            run["program"].close()
            run["peer"].close()
    per_byte = []
    for run in runs:
        whole = bytes(run["peer"].received) == expected and run["first"] and run["last"]
        per_byte.append((run["last"].run_ns - run["first"].run_ns) / 1e9 / len(expected)
                        if whole else None)
    return per_byte


def capture_cpu_per_byte(bench, traces):
    """vantel -d captures the same paced bytes once per entry of TRACES at the same time: the
    CPU seconds per byte of each, from the first byte fed until the last has been shown."""
    data = random.Random(TRACE_BYTES + 1).randbytes(TRACE_BYTES)
    runs = []
    for index, trace in enumerate(traces):
        out = os.path.join(bench.workdir, f"trace-capture-{index}.bin")
        runs.append(CaptureRun(bench, "vantel", "ours", [bench.binaries["vantel"], "-d", out],
                               LinePeer(), out, trace))
    try:
        pump_all(runs, START_TIMEOUT, until=lambda: all(run.ready() for run in runs))
        pump_all(runs, SETTLE_SECONDS)
        for run in runs:
            run.begin()
        t0 = time.monotonic()
        deadline = t0 + TRACE_BYTES * char_time(CAPTURE_RATE) * 1.05 + START_TIMEOUT
        while any(run.written < TRACE_BYTES for run in runs) and time.monotonic() < deadline:
            now = time.monotonic()
            for run in runs:
                run.feed(data, t0, now)
                run.pump()
            select.select([run.program.master for run in runs], [], [], 0.002)
        pump_all(runs, 0.5)  # the last bytes shown
        ends = [cpu_sample(run.program.pid) for run in runs]
    finally:
        for run in runs:
            run.close(bench)
    return [(end.run_ns - run.cpu_first.run_ns) / 1e9 / TRACE_BYTES
            if end and run.written == TRACE_BYTES else None for run, end in zip(runs, ends)]


def trace_row(per_byte):
    off, on = per_byte
    if off is None or on is None or off <= 0:
        return {"note": "a run did not complete"}
    return {"value": on / off,
            "note": f"{off * 1e6:.1f} us CPU per byte without, {on * 1e6:.1f} us with"}


def bench_trace(bench):
    """CPU per byte with a line trace and without, the two runs side by side on the same
    machine at the same time."""
    traces = [None, os.path.join(bench.workdir, "line.trace")]
    sender = trace_row(sender_cpu_per_byte(bench, traces))
    capture = trace_row(capture_cpu_per_byte(bench, traces))
    bench.results["trace CPU on/off (tolvex)"] = {"tolvex": sender.pop("value", None), **sender}
    bench.results["trace CPU on/off (vantel)"] = {"vantel": capture.pop("value", None), **capture}


# --- Table -------------------------------------------------------------------------------------

# figure, our program, goal text, test of our value, format
FIGURES = [
    ("sender line use", "tolvex", ">= 0.995", lambda v: v >= 0.995, "{:.4f}"),
    ("sender CPU", "tolvex", "<= 3 %", lambda v: v <= 0.03, "pct"),
    ("idle CPU ticks (vantel)", "vantel", "0", lambda v: v == 0, "{:d}"),
    ("idle wake-ups/s (vantel)", "vantel", "<= 1", lambda v: v <= 1, "{:.2f}"),
    ("idle CPU ticks (merlak)", "merlak", "0", lambda v: v == 0, "{:d}"),
    ("idle wake-ups/s (merlak)", "merlak", "<= 1", lambda v: v <= 1, "{:.2f}"),
    ("latency median (vantel)", "vantel", "<= 3.08 ms", lambda v: v <= 10 / 4800 + 0.001, "ms"),
    ("latency max (vantel)", "vantel", "<= 3.08 ms", lambda v: v <= 10 / 4800 + 0.001, "ms"),
    ("latency median (merlak)", "merlak", "<= 9.33 ms", lambda v: v <= 10 / 1200 + 0.001, "ms"),
    ("latency max (merlak)", "merlak", "<= 9.33 ms", lambda v: v <= 10 / 1200 + 0.001, "ms"),
    ("capture bytes lost", "vantel", "0", lambda v: v == 0, "{:d}"),
    ("capture time / ideal", "vantel", "<= 1.01", lambda v: v <= 1.01, "{:.4f}"),
    ("capture CPU", "vantel", "-", None, "pct"),
    ("trace CPU on/off (tolvex)", "tolvex", "<= 1.2", lambda v: v <= 1.2, "{:.3f}"),
    ("trace CPU on/off (vantel)", "vantel", "<= 1.2", lambda v: v <= 1.2, "{:.3f}"),
]
MEMORY_GOAL_KIB = 4096


def formatted(value, style):
    if value is None:
        return "n/a"
    if style == "pct":
        return f"{value * 100:.2f} %"
    if style == "ms":
        return f"{value * 1000:.2f} ms"
    return style.format(value)


def verdict(value, meets):
    if meets is None:
        return "-"
    if value is None:
        return "n/a"
    return "yes" if meets(value) else "NO"


def ratio_text(ours, others):
    """Ours over the best of the others, where both are above zero."""
    values = [v for v in others if v is not None]
    if ours is None or not values or min(values) <= 0 or ours <= 0:
        return "-"
    return f"{ours / min(values):.2f}"


def print_table(bench):
    others = bench.others()
    header = ["figure", "program", "value", "goal", "met"] + others + ["vs best", "detail"]
    rows = []
    for figure, name, goal, meets, style in FIGURES:
        row = bench.results.get(figure)
        if row is None:
            continue
        value = row.get(name)
        other_values = [row.get(kind) for kind in others]
        comparable = figure.startswith(("idle", "latency", "capture"))
        rows.append([figure, name, formatted(value, style), goal, verdict(value, meets)] +
                    [formatted(v, style) for v in other_values] +
                    [ratio_text(value, other_values) if comparable else "-", row.get("note", "")])
    for name in ("tolvex", "vantel", "merlak"):
        kib = bench.peak_kib.get(name)
        if kib is None:
            continue
        other_values = [bench.peak_kib.get(kind) for kind in others]
        rows.append(["peak resident", name, kib_text(kib), "<= 4 MiB",
                     "yes" if kib <= MEMORY_GOAL_KIB else "NO"] +
                    [kib_text(v) for v in other_values] +
                    [ratio_text(kib, other_values), "VmHWM, the largest of its runs"])
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    line = lambda cells: "  ".join(str(c).ljust(w) for c, w in zip(cells, widths)).rstrip()
    print(line(header))
    print(line(["-" * w for w in widths]))
    for row in rows:
        print(line(row))


def kib_text(kib):
    return "n/a" if kib is None else f"{kib / 1024:.2f} MiB"


# --- Main --------------------------------------------------------------------------------------

PHASES = {"sender": bench_sender, "terminals": bench_terminals, "capture": bench_capture,
          "trace": bench_trace}


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("tolvex", "merlak", "vantel"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--tio")
    parser.add_argument("--picocom")
    parser.add_argument("--phases", default=",".join(PHASES))
    return parser.parse_args()


def main():
    arguments = parse_arguments()
    binaries = {name: os.path.abspath(getattr(arguments, name))
                for name in ("tolvex", "merlak", "vantel", "tio", "picocom")
                if getattr(arguments, name)}
    with tempfile.TemporaryDirectory(prefix="serial-bench-") as workdir:
        bench = Bench(binaries, workdir)
        for phase in arguments.phases.split(","):
            started = time.monotonic()
            print(f"bench: {phase}...", file=sys.stderr, flush=True)
            PHASES[phase](bench)
            print(f"bench: {phase} took {time.monotonic() - started:.0f} s", file=sys.stderr,
                  flush=True)
        print_table(bench)


if __name__ == "__main__":
    main()
