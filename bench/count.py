#!/usr/bin/env python3
"""Counted figures, which a busy machine cannot move: user instructions per byte (callgrind),
system calls per byte (strace) and wake-ups per byte (voluntary context switches in /proc),
for the sender and the bare per-byte writer, and for the capturing terminals, tio, picocom
and the bare per-byte reader.

usage: count.py --tolvex PATH --merlak PATH --vantel PATH --bare-writer PATH --bare-reader PATH
                [--tio PATH] [--picocom PATH] [--smoke]

Each figure is the difference of a long run and a short one on the same input, over the
difference of their bytes, so that start-up and the end are left out. The programs of one run
work side by side, each on its own pseudo-terminal line, as in bench.py. The instruction and
call counts are exact for the run made; the wake-ups depend a little on how the host scheduled
the run.
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as timed  # noqa: E402

# Bytes of the short and the long run: line seconds at the program's rate, and image bytes for
# the sender (at 4800 baud).
TERMINAL_SECONDS = {"full": (1.0, 4.0), "smoke": (0.3, 0.8)}
SENDER_IMAGE = {"full": (200, 1400), "smoke": (100, 300)}
TERMINALS = [("vantel", 4800), ("merlak", 1200)]
REFERENCE_RATE = 1200
START_SECONDS = 20.0  # a program under callgrind starts slowly


def tool_prefix(mode, out):
    if mode == "instructions":
        return ["valgrind", "-q", "--tool=callgrind", f"--callgrind-out-file={out}"]
    if mode == "calls":
        return ["strace", "-f", "-qq", "-c", "-o", out, "--"]
    return []


def counted(mode, out, run):
    """The run's count in `mode`: instructions from the callgrind file, calls from strace's
    summary, wake-ups from the samples taken as the first and the last byte went."""
    if mode == "wake-ups":
        first, last = run.counted_samples()
        return last.voluntary - first.voluntary if first and last else None
    try:
        with open(out) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    if mode == "instructions":
        for line in lines:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
        return None
    totals = [line.split() for line in lines if line.strip().endswith("total")]
    return int(totals[-1][3]) if totals else None


class CountedCapture(timed.CaptureRun):
    def counted_samples(self):
        return self.cpu_first, self.cpu_last


class CountedSender(timed.SenderRun):
    def counted_samples(self):
        return self.first, self.last


def capture_group(bench, mode, seconds, outs):
    runs = []
    for name, rate in TERMINALS:
        data = timed.capture_data(rate, seconds)
        capture = os.path.join(bench.workdir, f"{name}-{mode}.bin")
        argv = tool_prefix(mode, outs(name)) + [bench.binaries[name], "-d", capture]
        runs.append(CountedCapture(bench, name, "ours", argv, timed.LinePeer(), capture, rate,
                                   data))
    data = timed.capture_data(REFERENCE_RATE, seconds)
    for kind in bench.terminal_kinds():
        log = os.path.join(bench.workdir, f"{kind}-{mode}.log")
        peer = timed.LinePeer()
        argv = tool_prefix(mode, outs(kind)) + bench.terminal_argv(kind, REFERENCE_RATE, peer,
                                                                    log)
        runs.append(CountedCapture(bench, kind, kind, argv, peer, log, REFERENCE_RATE, data))
    return runs


def run_captures(bench, mode, seconds):
    outs = lambda label: os.path.join(bench.workdir, f"{label}.{mode}.out")  # noqa: E731
    runs = capture_group(bench, mode, seconds, outs)
    try:
        timed.wait_until(runs, lambda: all(run.ready() for run in runs), START_SECONDS)
        timed.wait_until(runs, lambda: False, timed.SETTLE_SECONDS)
        for run in runs:
            run.begin()
        t0 = timed.time.monotonic()
        timed.run_capture_feed(runs, t0, seconds)
    finally:
        for run in runs:
            run.close(bench)
    return {run.label: (counted(mode, outs(run.label), run), len(run.data)) for run in runs}


def run_sender(bench, mode, image_size):
    outs = lambda label: os.path.join(bench.workdir, f"{label}.{mode}.out")  # noqa: E731
    image_path, frame_path, expected = timed.sender_files(bench, image_size)
    runs = []
    try:
        argv = tool_prefix(mode, outs("tolvex")) + [bench.binaries["tolvex"], image_path]
        runs.append(CountedSender(bench, "tolvex", "ours", argv, timed.LinePeer(), expected))
        peer = timed.LinePeer()
        argv = tool_prefix(mode, outs("bare writer")) + [
            bench.binaries["bare_writer"], peer.path, str(timed.SENDER_RATE), frame_path]
        runs.append(CountedSender(bench, "bare writer", "bare", argv, peer, expected))
        ideal = len(expected) * timed.char_time(timed.SENDER_RATE)
        timed.wait_until(runs, lambda: all(run.complete() for run in runs),
                         3 * ideal + START_SECONDS)
        timed.wait_until(runs, lambda: all(run.program.reap() for run in runs), START_SECONDS)
    finally:
        for run in runs:
            run.close(bench)
    return {run.label: (counted(mode, outs(run.label), run), len(expected)) for run in runs}


def per_byte(short, long):
    (count_a, bytes_a), (count_b, bytes_b) = short, long
    if count_a is None or count_b is None or bytes_b == bytes_a:
        return None
    return (count_b - count_a) / (bytes_b - bytes_a)


MODES = ("instructions", "calls", "wake-ups")


def count_all(bench, size):
    figures = {}
    for mode in MODES:
        if mode == "instructions" and not have("valgrind") or mode == "calls" and not have("strace"):
            continue
        short, long = (run_captures(bench, mode, s) for s in TERMINAL_SECONDS[size])
        sends = [run_sender(bench, mode, s) for s in SENDER_IMAGE[size]]
        for label in short:
            figures.setdefault(label, {})[mode] = per_byte(short[label], long[label])
        for label in sends[0]:
            figures.setdefault(label, {})[mode] = per_byte(sends[0][label], sends[1][label])
    return figures


def have(tool):
    return subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode == 0


def print_counts(figures):
    rates = dict(TERMINALS)
    print("| program | instructions / byte | system calls / byte | wake-ups / byte |")
    print("|---|---|---|---|")
    for label, values in figures.items():
        shown = [f"{values[m]:,.0f}" if m == "instructions" and values.get(m) is not None
                 else f"{values[m]:.2f}" if values.get(m) is not None else "-" for m in MODES]
        rate = rates.get(label, timed.SENDER_RATE if "writer" in label or label == "tolvex"
                         else REFERENCE_RATE)
        print(f"| {label} ({rate} baud) | " + " | ".join(shown) + " |")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("tolvex", "merlak", "vantel", "bare-writer", "bare-reader"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--tio")
    parser.add_argument("--picocom")
    parser.add_argument("--smoke", action="store_true", help="short runs, to check the harness")
    return parser.parse_args()


def main():
    arguments = parse_arguments()
    binaries = {name: os.path.abspath(getattr(arguments, name))
                for name in ("tolvex", "merlak", "vantel", "bare_writer", "bare_reader", "tio",
                             "picocom")
                if getattr(arguments, name)}
    with tempfile.TemporaryDirectory(prefix="serial-count-") as workdir:
        bench = timed.Bench(binaries, workdir)
        print_counts(count_all(bench, "smoke" if arguments.smoke else "full"))


if __name__ == "__main__":
    main()
