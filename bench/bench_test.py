#!/usr/bin/env python3
"""The bench's own arithmetic, on small fixtures: what it reads from the counting tools, where
a count starts, the cost per byte it makes of a long and a short run, the sender's floor and
the table's verdicts. No program under test is run and nothing is timed."""

import os
import sys
import tempfile
import time
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

# A callgrind profile as the bench asks for it (names uncompressed): port reads from the
# transmit wait (10 and 5), from elsewhere (3), and another call from the wait (7).
PROFILE = """version: 1
creator: callgrind-3.19.0
events: Ir
fn=main
cfn=inportb(unsigned short)
calls=3 0
0 30
fn=Async_Send(unsigned char)
0 200
cfn=inportb(unsigned short)
calls=10 0
0 100
cfn=outportb(unsigned short, unsigned char)
calls=7 0
0 70
fn=Async_Wait_For(unsigned short, unsigned char, short&)
cfn=inportb(unsigned short)
calls=5 0
0 50
summary: 1000
totals: 1000
"""

# The same without the wait's calls to the port read, as a build that inlined it writes it.
INLINED_PROFILE = """version: 1
events: Ir
fn=Async_Send(unsigned char)
0 900
summary: 900
"""

# A `strace -f -ttt` log of two threads, its count starting at STRACE_POINT: five calls before
# (the ppoll split across the point counts before, where it began), five from it on (the write
# at the very point among them); resumptions, a signal and the ends are no calls.
STRACE_POINT = 1798850001.0
STRACE_LOG = """4001 1798850000.100000 execve("./x", ["x"], 0x7ffd2a1c /* 3 vars */) = 0
4001 1798850000.200000 openat(AT_FDCWD, "/proc/1/stat", O_RDONLY) = 3
4001 1798850000.300000 read(3, "1 (init) S 0 1 1 0 -1 4194560"..., 1024) = 200
4001 1798850000.400000 close(3)                = 0
4001 1798850000.900000 ppoll([{fd=0, events=POLLIN}], 1, NULL, NULL, 8 <unfinished ...>
4002 1798850001.000000 write(1, "a", 1)         = 1
4001 1798850001.100000 <... ppoll resumed>) = 1 ([{fd=0, revents=POLLIN}])
4001 1798850001.200000 read(0, "\33", 64)       = 1
4002 1798850001.300000 ppoll([{fd=3, events=POLLIN}], 1, NULL, NULL, 8 <unfinished ...>
4001 1798850001.400000 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=1, si_uid=0} ---
4002 1798850001.500000 <... ppoll resumed>) = ? ERESTARTNOHAND (To be restarted if no handler)
4002 1798850001.600000 restart_syscall(<... resuming interrupted ppoll ...>) = 0
4001 1798850001.700000 exit_group(0)           = ?
4002 1798850001.800000 +++ exited with 0 +++
4001 1798850001.800000 +++ killed by SIGTERM +++
"""
# The same of a single process, which strace writes without the thread.
STRACE_LOG_ONE_THREAD = "".join(line.split(" ", 1)[1] + "\n" for line in STRACE_LOG.splitlines())

# callgrind_control's replies: it exits with 0 in both.
ZERO_DONE = "PID 4001: vantel -d capture.bin\nsending command zero to pid 4001\n  OK.\n"
ZERO_NOT_DONE = ("Error: Callgrind task with PID/name '4001' not detected.\n"
                 "See 'callgrind_control -h' for help.\n")


class ToolOutputs(unittest.TestCase):
    def file_of(self, text):
        handle = tempfile.NamedTemporaryFile("w", delete=False, suffix=".out")
        handle.write(text)
        handle.close()
        self.addCleanup(os.unlink, handle.name)
        return handle.name

    def test_polls_are_the_port_reads_of_the_transmit_wait_only(self):
        self.assertEqual(bench.callgrind_counts(self.file_of(PROFILE)), (1000, 15))

    def test_a_port_read_inlined_away_gives_no_poll_count(self):
        self.assertEqual(bench.callgrind_counts(self.file_of(INLINED_PROFILE)), (900, None))

    def test_system_calls_begun_from_the_point_each_once(self):
        for log in STRACE_LOG, STRACE_LOG_ONE_THREAD:
            for start, calls in ((0, 10), (STRACE_POINT, 5), (1798850002.0, 0)):
                with self.subTest(threads=log is STRACE_LOG, start=start):
                    self.assertEqual(bench.strace_calls(self.file_of(log), start), calls)

    def test_only_a_confirmed_reply_is_a_zero_done(self):
        self.assertTrue(bench.zeroed(ZERO_DONE))
        self.assertFalse(bench.zeroed(ZERO_NOT_DONE))
        self.assertFalse(bench.zeroed(""))


class ZeroRequests(unittest.TestCase):
    """CounterZeroing with a stand-in callgrind_control that prints a reply and exits 0."""

    def answer_to_a_zero(self, reply):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        control = os.path.join(folder.name, "callgrind_control")
        with open(control, "w") as f:
            f.write("#!/bin/sh\ncat <<'END'\n" + reply + "END\n")
        os.chmod(control, 0o755)
        path = os.environ["PATH"]
        os.environ["PATH"] = folder.name + os.pathsep + path
        try:
            zeroing = bench.CounterZeroing(4001)
        finally:
            os.environ["PATH"] = path
        deadline = time.monotonic() + 10
        while not zeroing.finished() and time.monotonic() < deadline:
            time.sleep(0.01)
        return zeroing.done

    def test_the_zero_is_done_only_when_the_reply_confirms_it(self):
        self.assertTrue(self.answer_to_a_zero(ZERO_DONE))
        self.assertFalse(self.answer_to_a_zero(ZERO_NOT_DONE))


class FakeZeroing:
    """A zero request that answers `after` looks later, with `done`."""

    def __init__(self, after, done):
        self.after, self.answer, self.done = after, done, None

    def finished(self):
        self.after -= 1
        if self.after <= 0:
            self.done = self.answer
        return self.done is not None

    def cancel(self):
        self.done = False if self.done is None else self.done


def finished_sender(label, characters, received):
    return types.SimpleNamespace(label=label, expected=b"x" * characters,
                                 complete=lambda: True,
                                 program=types.SimpleNamespace(pid=4001, status=0),
                                 peer=types.SimpleNamespace(received=bytearray(received)))


class CountWindows(ToolOutputs):
    """Where a counted run's count starts and how many units it covers."""

    def counted_runs(self, tool, zeroing=None):
        if zeroing:
            original = bench.CounterZeroing
            bench.CounterZeroing = lambda pid: zeroing
            self.addCleanup(setattr, bench, "CounterZeroing", original)
        return bench.CountedRuns(types.SimpleNamespace(workdir="", machine="quiet"), tool, 2200)

    def test_a_senders_count_covers_the_characters_after_the_zero_answered(self):
        runs = self.counted_runs("callgrind", FakeZeroing(after=3, done=True))
        sender = finished_sender("tolvex", 2201, b"\0")
        self.assertFalse(runs.open_window(sender))
        sender.peer.received += b"y" * 9
        self.assertFalse(runs.open_window(sender))
        sender.peer.received += b"y" * 30  # sent while callgrind_control waited
        self.assertTrue(runs.open_window(sender))
        sender.peer.received += b"y" * 2161
        self.assertTrue(runs.open_window(sender))  # once open, it stays where it opened
        runs.outputs["tolvex"] = self.file_of(PROFILE)
        self.assertEqual(runs.count_of(sender), ((1000, 15), 2201 - 40))

    def test_a_zero_not_confirmed_gives_no_count(self):
        runs = self.counted_runs("callgrind", FakeZeroing(after=1, done=False))
        sender = finished_sender("tolvex", 2201, b"\0")
        self.assertTrue(runs.open_window(sender))
        runs.outputs["tolvex"] = self.file_of(PROFILE)
        self.assertEqual(runs.count_of(sender), (None, 0))

    def test_a_zero_still_pending_at_the_end_is_cancelled_and_gives_no_count(self):
        runs = self.counted_runs("callgrind", FakeZeroing(after=100, done=True))
        sender = finished_sender("tolvex", 2201, b"\0")
        self.assertFalse(runs.open_window(sender))
        runs.cancel_zeroing(sender)
        runs.outputs["tolvex"] = self.file_of(PROFILE)
        self.assertEqual(runs.count_of(sender), (None, 0))

    def test_the_strace_count_takes_the_calls_from_the_window_on(self):
        runs = self.counted_runs("strace")
        sender = finished_sender("bare writer", 2201, b"\0" * 150)
        runs.outputs["bare writer"] = self.file_of(STRACE_LOG)
        runs.windows["bare writer"] = (STRACE_POINT, 150)
        self.assertEqual(runs.count_of(sender), ((5,), 2051))

    def test_a_strace_window_opens_at_once_with_the_units_done(self):
        runs = self.counted_runs("strace")
        sender = finished_sender("bare writer", 2201, b"\0" * 3)
        before = time.time()
        self.assertTrue(runs.open_window(sender))
        start, done_before = runs.windows["bare writer"]
        self.assertEqual(done_before, 3)
        self.assertGreaterEqual(start, before)


class PerByte(unittest.TestCase):
    def test_start_up_cancels_in_the_difference(self):
        # 5000 of start-up, 40 per byte.
        long_run, short_run = ((5000 + 40 * 2200, 7), 2200), ((5000 + 40 * 200, 3), 200)
        self.assertEqual(bench.per_byte(long_run, short_run, 0), 40)
        self.assertEqual(bench.per_byte(long_run, short_run, 1), 4 / 2000)

    def test_a_missing_run_or_figure_gives_none(self):
        long_run = ((1000, None), 2200)
        for short_run, index in ((None, 0), 0), (((100, 1), 200), 1), (((100, 1), 2200), 0):
            with self.subTest(short_run=short_run, index=index):
                self.assertIsNone(bench.per_byte(long_run, short_run, index))


class WorkingFolder(unittest.TestCase):
    def test_a_kept_folder_stays_and_a_temporary_one_goes(self):
        with tempfile.TemporaryDirectory() as parent:
            kept = os.path.join(parent, "kept", "run")
            with bench.working_folder(kept) as folder:
                self.assertEqual(folder, os.path.abspath(kept))
                open(os.path.join(folder, "profile.out"), "w").close()
            self.assertTrue(os.path.exists(os.path.join(kept, "profile.out")))
        with bench.working_folder(None) as folder:
            self.assertTrue(os.path.isdir(folder))
        self.assertFalse(os.path.exists(folder))


class Floors(unittest.TestCase):
    def test_the_sender_floor_is_the_median_of_the_writers_that_finished(self):
        figures = [{"cpu": 30.0}, None, {"cpu": 10.0}, {"cpu": 20.0}]
        self.assertEqual(bench.median_of(figures, "cpu"), 20.0)
        self.assertIsNone(bench.median_of([None, None], "cpu"))


class Verdicts(unittest.TestCase):
    latency = bench.Goal("latency", "ms", ("reader",), ("reader",),
                         ratio_max={"quiet": 1.05, "busy": 1.12})

    def test_each_machine_state_has_its_own_bound(self):
        ratios = [1.00, 1.08]
        self.assertEqual(self.latency.verdict([0.2, 0.2], ratios, "quiet"), "NO")
        self.assertEqual(self.latency.verdict([0.2, 0.2], ratios, "busy"), "yes")
        self.assertEqual(self.latency.text("busy"), "<= 1.12 x reader")

    def test_a_bound_for_one_state_only_judges_nothing_in_the_other(self):
        cpu = bench.Goal("cpu", "us", ("reader",), ("reader",), ratio_max={"quiet": 1.10})
        self.assertEqual(cpu.verdict([50.0], [3.0], "busy"), "-")
        self.assertEqual(cpu.text("busy"), "-")

    def test_a_missing_figure_is_not_a_goal_met_nor_missed(self):
        polls = bench.Goal("polls", "{:.1f}", value_max=64)
        self.assertEqual(polls.verdict([None], [], "quiet"), "n/a")
        self.assertEqual(polls.verdict([63.0, 65.0], [], "quiet"), "NO")

    def test_value_and_ratio_bounds_both_hold(self):
        calls = bench.Goal("calls", "{:.2f}", ("bare",), ("bare",), ratio_max=0.5, value_max=0.6)
        self.assertEqual(calls.verdict([0.55], [0.4], "quiet"), "yes")
        self.assertEqual(calls.verdict([0.55], [0.7], "quiet"), "NO")
        self.assertEqual(calls.verdict([0.65], [0.4], "quiet"), "NO")
        self.assertEqual(calls.text("quiet"), "<= 0.5 x bare, <= 0.6")

    def test_a_zero_bound_reads_as_zero(self):
        self.assertEqual(bench.Goal("lost", "{:.0f}", value_max=0).text("quiet"), "0")


if __name__ == "__main__":
    unittest.main()
