#!/usr/bin/env python3
"""The screen in every locale and every kind of output, end to end on the real binaries.

What the programs write is shown in the user's locale on a terminal, in a pipe and in a file
alike: on a terminal with carriage return and line feed as written, in a pipe or a file a row at
a time as the screen finally showed it, with a line feed alone; a glyph the locale cannot show
in its ASCII form; SERIAL_SCREEN=cp866 gives the program's bytes. No byte from the line reaches
any output as a control. A platform message on the screen's terminal starts on a line of its
own and the row goes on below it; a run that ends inside a row ends it on the terminal. A
redraw that changes nothing on the terminal is not written.

The locales: C.UTF-8, ru_RU.UTF-8, ru_RU.KOI8-R (made with localedef in a temporary folder when
the system lacks them; their cases are skipped when they cannot be made) and C.

usage: screen_e2e.py TOLVEX MERLAK VANTEL [unittest options]
"""

import fcntl
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

import support
from support import LinePeer, PeerBehindALink, close_quietly

LOCPATH = None  # the folder of the locales made here, if any
MISSING_LOCALES = set()

# Each locale: what it is called, the encoding of its terminal, and how the program's texts
# read in it.
UTF8, KOI8R, ASCII = "utf-8", "koi8_r", "ascii"
LOCALES = {"C.UTF-8": UTF8, "ru_RU.UTF-8": UTF8, "ru_RU.KOI8-R": KOI8R, "C": ASCII}
OUTPUTS = ("terminal", "pipe", "file")

# A message of the program and the line's bytes as merlak shows them, in each encoding (the
# Cyrillic of an ASCII locale transliterated, the line's controls as the PC's glyphs).
OPEN_FILE_FAILED = {UTF8: "Ошибка открытия файла missing.bin",
                    KOI8R: "Ошибка открытия файла missing.bin",
                    ASCII: "Oshibka otkry`tiya fajla missing.bin"}
PORT_ADDRESS = {UTF8: "Адрес вашего используемого порта COM2 - 2F8",
                KOI8R: "Адрес вашего используемого порта COM2 - 2F8",
                ASCII: "Adres vashego ispol`zuemogo porta COM2 - 2F8"}
# ESC c, ESC [ J, ESC [ H, a C1 CSI and box drawing, as merlak groups them, three to a group.
LINE_BYTES = b"\x1bc\x1b[J\x1b[H\x9b2J\xc9\xcd\xbb"
SHOWN_LINE_BYTES = {UTF8: "←c← [J← [HЫ 2J╔ ═╗", KOI8R: "<c< [J< [HЫ 2J╔ ═╗",
                    ASCII: "<c< [J< [HY` 2J+ =+"}


def make_locales():
    """Makes the Russian locales the system lacks in a temporary folder (LOCPATH)."""
    global LOCPATH
    installed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    have = {name.lower().replace("-", "") for name in installed}
    folder = tempfile.mkdtemp(prefix="screen-locales-")
    for name, charmap in (("ru_RU.UTF-8", "UTF-8"), ("ru_RU.KOI8-R", "KOI8-R")):
        if name.lower().replace("-", "") in have:
            continue
        subprocess.run(["localedef", "-i", "ru_RU", "-f", charmap, os.path.join(folder, name)],
                       capture_output=True, timeout=60)
        if not os.path.isdir(os.path.join(folder, name)):
            MISSING_LOCALES.add(name)
    LOCPATH = folder


def environment(locale, screen=None, **ports):
    env = {name: value for name, value in os.environ.items()
           if name not in ("LANGUAGE", "LANG", "SERIAL_SCREEN") and not name.startswith("LC_")}
    if LOCPATH:
        env["LOCPATH"] = LOCPATH
    env["LC_ALL"] = locale
    for n in range(1, 5):
        env[f"COM{n}"] = ports.get(f"COM{n}", "none")
    if screen:
        env["SERIAL_SCREEN"] = screen
    return env


def readable(fd):
    ready, _, _ = select.select([fd], [], [], 0.02)
    return bool(ready)


class Run:
    """A program with its keyboard on a pseudo-terminal as its controlling terminal, its
    standard output on that terminal, a pipe or a file, and its standard error on the terminal
    too or in a pipe of its own. The terminal passes bytes unchanged (raw), so what is read is
    what the program wrote."""

    def __init__(self, argv, env, output, errors_on="pipe", directory=None):
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.terminal = bytearray()
        self.output = bytearray()
        self.errors = bytearray()
        self.file = None
        self.pipe = None
        out = slave
        if output == "pipe":
            self.pipe, out = os.pipe()
        elif output == "file":
            self.file = os.path.join(directory, "screen.log")
            out = os.open(self.file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        err = slave if errors_on == "terminal" else (out if errors_on == "output" else
                                                     subprocess.PIPE)

        def become_session_leader():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(argv, stdin=slave, stdout=out, stderr=err, env=env,
                                        preexec_fn=become_session_leader)
        if out != slave:
            os.close(out)
        os.close(slave)

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            for fd, into in ((self.master, self.terminal), (self.pipe, self.output),
                             (self.process.stderr and self.process.stderr.fileno(), self.errors)):
                if fd is not None and readable(fd):
                    try:
                        into += os.read(fd, 65536)
                    except OSError:
                        pass
            if time.monotonic() >= deadline:
                return

    def seen(self, output):
        """What the program's standard output ("terminal", "pipe" or "file") holds so far."""
        if output == "file":
            with open(self.file, "rb") as f:
                return f.read()
        return bytes(self.terminal if output == "terminal" else self.output)

    def wait_for(self, output, pattern, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if re.search(pattern, self.seen(output)):
                return True
            self.pump(0.05)
        return re.search(pattern, self.seen(output)) is not None

    def type(self, data):
        os.write(self.master, data)

    def finish(self, seconds=10):
        support.wait_or_kill(self.process, seconds, self.pump)
        status = self.process.wait()
        self.pump(0.1)
        if self.pipe is not None:
            while readable(self.pipe):
                data = os.read(self.pipe, 65536)
                if not data:
                    break
                self.output += data
        if self.process.stderr:
            self.errors += self.process.stderr.read()
        return status

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process.stderr:
            self.process.stderr.close()
        close_quietly(*(fd for fd in (self.master, self.pipe) if fd is not None))


def line_end(output):
    return b"\r\n" if output == "terminal" else b"\n"


def no_controls_but_line_ends(test, shown, output, case):
    allowed = b"\r\n" if output == "terminal" else b"\n"
    for byte in shown:
        test.assertTrue(byte >= 0x20 and byte != 0x7F or bytes([byte]) in allowed,
                        f"{case}: byte {byte:#x} in {shown!r}")


class ScreenTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def start(self, argv, env, output, errors_on="pipe"):
        run = Run(argv, env, output, errors_on, self.dir.name)
        self.addCleanup(run.close)
        return run

    def each_case(self):
        """(locale, encoding, output) for every locale that can be had and every output."""
        for locale, encoding in LOCALES.items():
            for output in OUTPUTS:
                yield locale, encoding, output

    def skip_missing(self, locale):
        if locale in MISSING_LOCALES:
            self.skipTest(f"{locale} cannot be made here (Debian package locales)")


class TextsInEveryLocale(ScreenTest):
    def test_a_message_of_the_program(self):
        for locale, encoding, output in self.each_case():
            with self.subTest(locale=locale, output=output):
                self.skip_missing(locale)
                run = self.start([support.BINARIES["tolvex"], "missing.bin"],
                                 environment(locale), output)
                self.assertEqual(run.finish(), 4, run.errors)
                expected = OPEN_FILE_FAILED[encoding].encode(encoding) + line_end(output)
                self.assertEqual(run.seen(output), expected)

    def test_the_bytes_as_written_for_serial_screen_cp866(self):
        expected = "Ошибка открытия файла missing.bin\r\n".encode("cp866")
        for locale, _, output in self.each_case():
            with self.subTest(locale=locale, output=output):
                self.skip_missing(locale)
                run = self.start([support.BINARIES["tolvex"], "missing.bin"],
                                 environment(locale, screen="cp866"), output)
                self.assertEqual(run.finish(), 4, run.errors)
                self.assertEqual(run.seen(output), expected)

    def test_the_percentage_redrawn_on_a_terminal_and_once_in_a_log(self):
        image = os.path.join(self.dir.name, "image.bin")
        with open(image, "wb") as f:
            f.write(bytes(range(200)))
        for locale, _, output in self.each_case():
            with self.subTest(locale=locale, output=output):
                self.skip_missing(locale)
                run = self.start([support.BINARIES["tolvex"], image],
                                 environment(locale, COM1="loop"), output)
                self.assertEqual(run.finish(30), 0, run.errors)
                shown = run.seen(output)
                if output == "terminal":
                    self.assertTrue(shown.startswith(b"\r0%\r0%"), shown[:40])
                    self.assertIn(b"\r50%", shown)
                    self.assertTrue(shown.endswith(b"\r99%\rO.K.\r\n"), shown[-40:])
                else:
                    self.assertEqual(shown, b"O.K.\n", "the row as the screen last showed it")


class LineBytesInEveryOutput(ScreenTest):
    """merlak -d shows what the line sends: its escape sequences and C1 bytes as the PC's
    glyphs, on the terminal and through a pipe (merlak -d | cat) alike."""

    def show_line_bytes(self, env, output, last_shown):
        peer = LinePeer()
        self.addCleanup(peer.close)
        env["COM2"] = peer.path
        run = self.start([support.BINARIES["merlak"], "-d"], env, output)
        peer.read_for(10, until=lambda got: len(got) >= 1)
        self.assertEqual(bytes(peer.received), b"\x00", "merlak has started")
        peer.write(LINE_BYTES)
        # The terminal shows the bytes as they come; a log's row waits in standard output's
        # 512-byte block until the end, so the bytes get time to be taken.
        if output == "terminal":
            self.assertTrue(run.wait_for(output, re.escape(last_shown), 10), run.terminal)
        else:
            run.pump(1.5 + len(LINE_BYTES) * 10 / 1200)
        run.type(b"\x1b")
        self.assertEqual(run.finish(), 0, run.errors)
        return run.seen(output)

    def test_no_line_byte_reaches_any_output_as_a_control(self):
        for locale, encoding, output in self.each_case():
            with self.subTest(locale=locale, output=output):
                self.skip_missing(locale)
                end = line_end(output)
                row = SHOWN_LINE_BYTES[encoding].encode(encoding)
                shown = self.show_line_bytes(environment(locale), output, row[-3:])
                expected = end + end + PORT_ADDRESS[encoding].encode(encoding) + end + row + end
                self.assertEqual(shown, expected)
                no_controls_but_line_ends(self, shown, output, f"{locale} {output}")

    def test_serial_screen_cp866_is_the_only_raw_form(self):
        for output in ("terminal", "pipe"):
            with self.subTest(output=output):
                shown = self.show_line_bytes(environment("C.UTF-8", screen="cp866"), output,
                                             b"\xcd\xbb")
                expected = (b"\r\n\r\n" + (PORT_ADDRESS[UTF8] + "\r\n").encode("cp866") +
                            b"\x1bc\x1b [J\x1b [H\x9b 2J\xc9 \xcd\xbb")
                self.assertEqual(shown, expected, "as written, no line end added")


LOST = rb"COM2=\S+: line lost \(.*\); retrying"
BACK = rb"COM2=\S+: line back"
HEX_ROW = re.compile(rb"^(?:[0-9a-f]{2} )+$")


class MessagesBesideTheScreen(ScreenTest):
    """vantel -d shows sixteen values to a row; its line is lost after five values of a row
    and comes back. Messages: on the screen's terminal (2> the terminal), and in one pipe with
    the screen (2>&1 | tee log)."""

    def lose_a_line_mid_row(self, output, errors_on):
        peer = PeerBehindALink(self.dir.name)
        self.addCleanup(peer.close)
        run = self.start([support.BINARIES["vantel"], "-d"],
                         environment("C.UTF-8", COM2=peer.link), output, errors_on)
        # A log's rows wait in standard output's 512-byte block until the end, so only the
        # terminal shows when the values have been taken; a log gets time to take them.
        peer.peer.read_for(10, until=lambda got: len(got) >= 1)
        peer.peer.write(bytes(range(0x41, 0x46)))
        if output == "terminal":
            self.assertTrue(run.wait_for(output, rb"45 $", 10), run.terminal)
        else:
            run.pump(0.5)
        peer.lose()
        self.assertTrue(run.wait_for(output, LOST, 10), run.seen(output))
        peer.come_back()
        self.assertTrue(run.wait_for(output, BACK, 10), run.seen(output))
        peer.peer.write(bytes(range(0x46, 0x53)))
        peer.peer.read_for(1)
        if output == "terminal":
            self.assertTrue(run.wait_for(output, rb"52 $", 10), run.terminal)
        else:
            self.assertTrue(run.wait_for(output, rb"line back\n(?:[0-9a-f]{2} ){16}\n", 10),
                            run.seen(output))
        run.type(b"\x1b")
        self.assertEqual(run.finish(), 0, run.errors)
        return run.seen(output)

    def messages_and_rows(self, rows):
        """The two messages, each a line of its own, and the rows of values, in order."""
        rows = [row for row in rows if row and not row.startswith("Адрес".encode())]
        lost = [i for i, row in enumerate(rows) if re.fullmatch(LOST, row)]
        back = [i for i, row in enumerate(rows) if re.fullmatch(BACK, row)]
        self.assertEqual((len(lost), len(back)), (1, 1), rows)
        for row in rows:
            if not row.startswith(b"COM"):
                self.assertRegex(row, HEX_ROW, rows)
        return rows, lost[0], back[0]

    def test_on_the_terminal_a_message_starts_a_line_and_the_row_goes_on_below(self):
        screen = self.lose_a_line_mid_row("terminal", "terminal")
        self.assertTrue(screen.endswith(b"51 52 \r\n"), "the run ends the row")
        rows, lost, back = self.messages_and_rows(screen.split(b"\r\n"))
        self.assertEqual(rows[lost - 1], b"41 42 43 44 45 ")
        self.assertEqual(rows[back + 1:],
                         [b"".join(b"%02x " % i for i in range(0x41, 0x51)), b"51 52 "],
                         "the row goes on below the messages, sixteen values")

    def test_in_a_log_a_message_stands_between_rows(self):
        log = self.lose_a_line_mid_row("pipe", "output")
        self.assertNotIn(b"\r", log)
        self.assertLess(log.index("Адрес".encode()), log.index(b"COM2="),
                        "what the program wrote before a message comes before it")
        self.assertTrue(log.endswith(b" \n"), "the last row ends")
        rows, _, _ = self.messages_and_rows(log.split(b"\n"))
        values = [row.split() for row in rows if not row.startswith(b"COM")]
        self.assertTrue(all(len(row) == 16 for row in values[:-1]), rows)
        shown = [int(value, 16) for row in values for value in row]
        self.assertEqual(shown[0], 0x41)
        self.assertEqual(shown, sorted(set(shown)), "each value once, in order")


class EndOfARun(ScreenTest):
    def capture_three_values(self, env):
        peer = LinePeer()
        self.addCleanup(peer.close)
        env["COM2"] = peer.path
        run = self.start([support.BINARIES["vantel"], "-d"], env, "terminal")
        peer.read_for(10, until=lambda got: len(got) >= 1)
        peer.write(b"ABC")
        self.assertTrue(run.wait_for("terminal", rb"43 $", 10), run.terminal)
        run.type(b"\x1b")
        self.assertEqual(run.finish(), 0, run.errors)
        return bytes(run.terminal)

    def test_a_line_end_follows_a_row_left_open_on_the_terminal(self):
        self.assertTrue(self.capture_three_values(environment("C.UTF-8")).endswith(
            b"\r\n41 42 43 \r\n"))

    def test_but_not_with_the_bytes_as_written(self):
        self.assertTrue(self.capture_three_values(environment("C.UTF-8", screen="cp866"))
                        .endswith(b"\r\n41 42 43 "))


class RedrawsThatChangeNothing(ScreenTest):
    """tolvex prints its percentage after every byte it sends. On a terminal a write that would
    leave the screen as it is goes unwritten: every change of the figure is still shown, in
    order, each write that is made is the program's text as it printed it, and far fewer
    figures reach the terminal than the program printed (one per byte)."""

    IMAGE_BYTES = 3000

    def test_every_change_of_the_percentage_is_shown_with_fewer_redraws(self):
        image = os.path.join(self.dir.name, "image.bin")
        with open(image, "wb") as f:
            f.write(bytes(n % 251 for n in range(self.IMAGE_BYTES)))
        run = self.start([support.BINARIES["tolvex"], image],
                         environment("C.UTF-8", COM1="loop"), "terminal")
        self.assertEqual(run.finish(60), 0, run.errors)
        shown = bytes(run.terminal)
        figures = [int(figure) for figure in re.findall(rb"\r(\d+)%", shown)]
        self.assertEqual(list(dict.fromkeys(figures)), list(range(100)), "every figure, in order")
        self.assertEqual(figures, sorted(figures), "never an older figure after a newer one")
        self.assertEqual(re.sub(rb"\r\d+%", b"", shown), b"\rO.K.\r\n", shown[-60:])
        self.assertLess(len(figures), self.IMAGE_BYTES // 2,
                        "the redraws that change nothing are left out")


if __name__ == "__main__":
    support.BINARIES.update(tolvex=sys.argv[1], merlak=sys.argv[2], vantel=sys.argv[3])
    make_locales()
    try:
        unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
    finally:
        shutil.rmtree(LOCPATH, ignore_errors=True)
