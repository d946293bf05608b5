#!/usr/bin/env python3
"""--help of the real binaries in English and Russian: every line fits 80 columns (characters,
not bytes), and the exit statuses it lists are the same in both languages and the same as its
manual page's (the two are made from one table by different code). statuses_e2e.py holds the
lists against what the programs really end with.

Every COMn is none, so no port is probed.

usage: help_e2e.py TOLVEX MERLAK VANTEL MAN_FOLDER [unittest options]
  MAN_FOLDER holds the made pages (tolvex.1, merlak.1, vantel.1)
Exit status 0 passed, 1 failed, 77 skipped (no Russian locale can be had).
"""

import os
import re
import subprocess
import sys
import unittest

import support

COLUMNS = 80
LOCALE_ENV = {}  # LOCPATH, when the Russian locale was made here
MAN_FOLDER = None
PROGRAMS = ("tolvex", "merlak", "vantel")
LANGUAGES = {"English": "C.UTF-8", "Russian": "ru_RU.UTF-8"}
STATUS_HEADINGS = {"English": "Exit statuses:", "Russian": "Коды завершения:"}

def help_text(program, language):
    env = {name: value for name, value in os.environ.items()
           if name not in ("LANGUAGE", "LANG") and not name.startswith("LC_")}
    env.update(LOCALE_ENV)
    env.update({f"COM{n}": "none" for n in range(1, 5)})
    env["LC_ALL"] = LANGUAGES[language]
    result = subprocess.run([support.BINARIES[program], "--help"], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode("utf-8")


def listed_statuses(text, heading):
    """The numbers in the first column of the help's section of exit statuses."""
    section = text.split("\n" + heading + "\n", 1)[1].split("\n\n", 1)[0]
    return [match.group(1) for match in re.finditer(r"^  (\S+) +\S", section, re.MULTILINE)]


def manual_statuses(program):
    """The numbers of the EXIT STATUS section of the program's made manual page."""
    with open(os.path.join(MAN_FOLDER, program + ".1"), encoding="utf-8") as f:
        page = f.read()
    section = page.split("\n.SH EXIT STATUS\n", 1)[1].split("\n.SH ", 1)[0]
    return [number.replace("\\-", "-") for number in re.findall(r"^\.TP\n\.B (\S+)$", section,
                                                                re.MULTILINE)]


class Help(unittest.TestCase):
    def test_every_line_fits_80_columns(self):
        for program in PROGRAMS:
            for language in LANGUAGES:
                with self.subTest(program=program, language=language):
                    text = help_text(program, language)
                    self.assertIn(STATUS_HEADINGS[language], text)
                    wide = [line for line in text.splitlines() if len(line) > COLUMNS]
                    self.assertEqual(wide, [], f"{len(wide)} lines wider than {COLUMNS}")

    def test_the_statuses_are_the_same_in_each_language(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                lists = [listed_statuses(help_text(program, language), STATUS_HEADINGS[language])
                         for language in LANGUAGES]
                self.assertIn("0", lists[0])
                self.assertEqual(lists[0], lists[1])

    def test_the_manual_page_lists_the_same_statuses_as_the_help(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertEqual(manual_statuses(program),
                                 listed_statuses(help_text(program, "English"),
                                                 STATUS_HEADINGS["English"]))


if __name__ == "__main__":
    support.BINARIES.update(tolvex=sys.argv[1], merlak=sys.argv[2], vantel=sys.argv[3])
    MAN_FOLDER = sys.argv[4]
    support.main_in_russian_locale(LOCALE_ENV, [sys.argv[0], *sys.argv[5:]])
