#!/usr/bin/env python3
"""--help, --version and the platform's messages in the user's language, on the real binaries.

The same failures (COM1 or COM2 set to /dev/null, which is no serial line, or to a value that
cannot be parsed) under each way of choosing a language: English under C.UTF-8, an unknown locale or LANGUAGE=en; Russian under a
Russian UTF-8 locale given by LC_ALL, LC_MESSAGES or LANG. The programs' own console texts are
the same bytes in every language. --help and --version as the only argument are answered by
the start-up with status 0, --help in the user's language and with the machine's port table;
./--help is a file like any other.

A Russian locale the system lacks is made with localedef in a temporary folder (LOCPATH).

usage: language_e2e.py TOLVEX MERLAK VANTEL VERSION [unittest options]
Exit status 0 passed, 1 failed, 77 skipped (no Russian locale can be had).
"""

import os
import subprocess
import sys
import tempfile
import unittest

import support

VERSION = None
LOCALE_ENV = {}  # LOCPATH, when the Russian locale was made here
PROGRAMS = ("tolvex", "merlak", "vantel")
# The failures: a port value that is no serial line, and one that cannot be parsed.
FAILURES = {
    "/dev/null": ("not a serial line: a character device of another kind (null)",
                  "не последовательная линия: символьное устройство другого рода (null)"),
    "tcp:host": ("no port (HOST:PORT)", "не указан порт (ХОСТ:ПОРТ)"),
}
ENGLISH, RUSSIAN = 0, 1


def environment(language, **ports):
    """A clean environment: the COMn values (none unless given) and the language settings."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("LANGUAGE", "LANG") and not name.startswith("LC_")}
    env.update(LOCALE_ENV)
    for n in range(1, 5):
        env[f"COM{n}"] = ports.get(f"COM{n}", "none")
    env.update(language)
    return env


def run(argv, env, cwd=None):
    return subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=20)


# (how the language is chosen, the message expected)
LANGUAGES = [
    ({"LC_ALL": "C.UTF-8"}, ENGLISH),
    ({"LC_ALL": "ru_RU.UTF-8"}, RUSSIAN),
    ({"LANG": "ru_RU.UTF-8"}, RUSSIAN),
    ({"LANG": "C.UTF-8", "LC_MESSAGES": "ru_RU.UTF-8"}, RUSSIAN),
    ({"LANG": "ru_RU.UTF-8", "LANGUAGE": "en"}, ENGLISH),
    ({"LANG": "C.UTF-8", "LC_ALL": "ru_RU.UTF-8", "LANGUAGE": "ru"}, RUSSIAN),
    ({"LANG": "xx_XX.UTF-8"}, ENGLISH),
    ({"LC_ALL": "de_DE.UTF-8"}, ENGLISH),  # a language without a catalogue
]


class PlatformMessages(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.image = os.path.join(self.dir.name, "image.bin")
        with open(self.image, "wb") as f:
            f.write(b"ABC")

    def failing_run(self, program, value, language):
        # The program's own bytes (SERIAL_SCREEN=cp866), whatever the locale's encoding.
        language = dict(language, SERIAL_SCREEN="cp866")
        if program == "tolvex":
            return "COM1", run([support.BINARIES[program], self.image],
                               environment(language, COM1=value, COM2="loop"))
        return "COM2", run([support.BINARIES[program], "-d"],
                           environment(language, COM1="loop", COM2=value))

    def test_the_same_failure_in_each_language(self):
        for program in ("tolvex", "vantel"):
            for value, messages in FAILURES.items():
                consoles = set()
                for language, which in LANGUAGES:
                    with self.subTest(program=program, value=value, language=language):
                        port, result = self.failing_run(program, value, language)
                        self.assertEqual(result.returncode, 6, result.stderr)
                        self.assertEqual(result.stderr.decode(),
                                         f"{port}={value}: {messages[which]}\n")
                        consoles.add(result.stdout)
                self.assertEqual(len(consoles), 1, "the console texts stay as they are")


class HelpAndVersion(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_version_is_the_name_and_the_projects_version(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                result = run([support.BINARIES[program], "--version"],
                             environment({"LC_ALL": "ru_RU.UTF-8"}))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout.decode(), f"{program} {VERSION}\n")
                self.assertEqual(result.stderr, b"")

    def test_help_in_each_language_with_the_port_table(self):
        cases = [
            ({"LC_ALL": "C.UTF-8"}, ["Usage: {program}", "Serial ports:", "Keys:", "Esc",
                                     "Line trace:", "  SERIAL_TRACE=FILE (or a trace=FILE",
                                     "Exit statuses:", "  7      bad command line: the usage",
                                     "The ports of this machine now:",
                                     "  COM1: loop, from the variable COM1\n",
                                     "  COM3: tcp:localhost:9, from the variable COM3\n",
                                     "  COM4: tcp:host, from the variable COM4; "
                                     "not usable: no port (HOST:PORT)\n"]),
            ({"LANG": "ru_RU.UTF-8"}, ["Использование: {program}", "Последовательные порты:",
                                       "Трассировка линии:", "  SERIAL_TRACE=ФАЙЛ",
                                       "Клавиши:", "Коды завершения:",
                                       "Порты этой машины сейчас:",
                                       "  COM1: loop, из переменной COM1\n",
                                       "  COM4: tcp:host, из переменной COM4; "
                                       "не годится: не указан порт (ХОСТ:ПОРТ)\n"]),
        ]
        ports = {"COM1": "loop", "COM2": "none", "COM3": "tcp:localhost:9", "COM4": "tcp:host"}
        for program in PROGRAMS:
            for language, expected in cases:
                with self.subTest(program=program, language=language):
                    result = run([support.BINARIES[program], "--help"],
                                 environment(language, **ports))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, b"", "nothing is opened for the help")
                    text = result.stdout.decode()
                    for part in expected:
                        self.assertIn(part.format(program=program), text)

    def test_a_file_named_help_is_loaded_as_dot_slash_help(self):
        env = environment({"LC_ALL": "C.UTF-8"}, COM2="loop")
        missing = run([support.BINARIES["tolvex"], "./--help"], env, cwd=self.dir.name)
        self.assertEqual(missing.returncode, 4, "no such file")
        with open(os.path.join(self.dir.name, "--help"), "wb") as f:
            f.write(b"ABC")
        present = run([support.BINARIES["tolvex"], "./--help"], env, cwd=self.dir.name)
        self.assertEqual(present.returncode, 6, "the file was taken, COM1 is not there")

    def test_help_beside_another_argument_goes_to_the_program(self):
        for program, argv, status in (("tolvex", ["--help", "x"], 7),
                                      ("vantel", ["--help", "x"], 7),
                                      ("merlak", ["--version", "--help"], 7)):
            with self.subTest(program=program):
                result = run([support.BINARIES[program], *argv],
                             environment({"LC_ALL": "C.UTF-8"}, COM2="loop"))
                self.assertEqual(result.returncode, status)
                self.assertNotIn(b"Exit statuses", result.stdout)


if __name__ == "__main__":
    support.BINARIES.update(tolvex=sys.argv[1], merlak=sys.argv[2], vantel=sys.argv[3])
    VERSION = sys.argv[4]
    support.main_in_russian_locale(LOCALE_ENV, [sys.argv[0], *sys.argv[5:]])
