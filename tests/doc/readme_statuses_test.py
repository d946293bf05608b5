#!/usr/bin/env python3
"""The README's table of exit statuses is the table of common/status.h, as make_doc writes it
in Markdown: every status, which programs end with it and its meaning, in the table's order.

usage: readme_statuses_test.py MAKE_DOC README
"""

import subprocess
import sys
import unittest

MAKE_DOC = README = None
HEADER = "| status | programs | meaning |"


def readme_table():
    """The lines of the README's table, from its header to the first line that is not a row."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index(HEADER)
    end = start
    while end < len(lines) and lines[end].startswith("|"):
        end += 1
    return lines[start:end]


class ReadmeStatuses(unittest.TestCase):
    def test_the_readme_has_the_table_of_the_source(self):
        made = subprocess.run([MAKE_DOC, "statuses"], check=True, capture_output=True,
                              text=True, timeout=10).stdout.splitlines()
        self.assertEqual(made[0], HEADER)
        self.assertGreater(len(made), 3)
        self.assertEqual(readme_table(), made,
                         "README.md's table of exit statuses differs from common/status.h; "
                         "paste the output of `make_doc statuses` (build/doc/make_doc):\n" +
                         "\n".join(made))


if __name__ == "__main__":
    MAKE_DOC, README = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
