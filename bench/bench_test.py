#!/usr/bin/env python3
"""The bench's own arithmetic, on small fixtures: what it reads from the counting tools, the
cost per byte it makes of a long and a short run, the sender's floor and the table's verdicts.
No program is run and nothing is timed."""

import os
import sys
import tempfile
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

STRACE_WITH_ERRORS = """% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
 60.00    0.000060           2        30         1 read
 40.00    0.000040           2        20           write
------ ----------- ----------- --------- --------- ----------------
100.00    0.000100           2        50         1 total
"""

STRACE_WITHOUT_ERRORS = """% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
100.00    0.000040           2        20           write
------ ----------- ----------- --------- --------- ----------------
100.00    0.000040           2        20           total
"""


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

    def test_system_calls_from_the_total_line_with_and_without_errors(self):
        for text, calls in ((STRACE_WITH_ERRORS, 50), (STRACE_WITHOUT_ERRORS, 20)):
            with self.subTest(calls=calls):
                self.assertEqual(bench.strace_calls(self.file_of(text)), calls)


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
