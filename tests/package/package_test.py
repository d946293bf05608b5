#!/usr/bin/env python3
"""The installed files and the Debian package, checked on the build tree.

usage: package_test.py install BUILD_DIR SOURCE_DIR
       package_test.py lintian BUILD_DIR

install: `cmake --install` into a temporary prefix: a Release install strips the programs and
         a Debug install keeps their symbols; the manual pages are the whole pages made in the
         build tree, as gzip -9n files whose heading names their own program; the copyright file is the machine-readable form of LICENSE;
         the changelog is compressed and its first entry is the package's version.
lintian: cpack builds the Debian package into a temporary folder and lintian reports no error
         and no warning on it (the one overridden warning carries its reason in the package).
Exit status 0 passed, 1 failed, 77 skipped (lintian or dpkg-deb is not installed).
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
PROGRAMS = ("tolvex", "merlak", "vantel", "unitsim")
BUILD = SOURCE = None


def install(prefix, config):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix, "--config", config],
                   check=True, stdout=subprocess.DEVNULL)


def has_symbols(path):
    """True when the ELF file still has its symbol table (.symtab), as an unstripped one has."""
    sections = subprocess.run(["readelf", "-S", "-W", path], check=True, capture_output=True,
                              text=True).stdout
    return re.search(r"\]\s+\.symtab\s", sections) is not None


class Install(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def installed(self, config):
        prefix = os.path.join(self.dir.name, config)
        install(prefix, config)
        return prefix

    def test_a_release_install_strips_the_programs(self):
        prefix = self.installed("Release")
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertFalse(has_symbols(os.path.join(prefix, "bin", program)))

    def test_a_debug_install_keeps_the_symbols(self):
        prefix = self.installed("Debug")
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertTrue(has_symbols(os.path.join(prefix, "bin", program)))

    def test_each_manual_page_is_compressed_and_headed_by_its_program(self):
        prefix = self.installed("Release")
        for program in PROGRAMS:
            with self.subTest(program=program):
                path = os.path.join(prefix, "share", "man", "man1", program + ".1.gz")
                with open(path, "rb") as f:
                    raw = f.read()
                # gzip -9n: maximum compression flag, no time stamp, no file name.
                self.assertEqual(raw[:3], b"\x1f\x8b\x08")
                self.assertEqual(raw[3] & 0x08, 0, "no file name stored")
                self.assertEqual(raw[4:8], b"\0\0\0\0", "no time stamp stored")
                self.assertEqual(raw[8], 2, "compressed with -9")
                page = gzip.decompress(raw).decode("utf-8")
                with open(os.path.join(BUILD, "doc", program + ".1"), encoding="utf-8") as f:
                    self.assertEqual(page, f.read())
                heading = page.splitlines()[0].split()
                self.assertEqual(heading[:3], [".TH", program.upper(), "1"])

    def test_each_manual_page_is_whole(self):
        """The shared parts and the statuses are in the page: nothing is left to include."""
        for program in PROGRAMS:
            with self.subTest(program=program):
                with open(os.path.join(BUILD, "doc", program + ".1"), encoding="utf-8") as f:
                    page = f.read()
                self.assertNotRegex(page, r"(?m)^\.so ")
                if program != "unitsim":
                    for section in ("PORTS", "EXIT STATUS", "LINE TRACE", "ENVIRONMENT", "FILES"):
                        # the section holds at least four lines of its own
                        self.assertRegex(page, rf"(?m)^\.SH {section}\n(?:(?!\.SH ).*\n){{4}}")

    def test_the_trace_reader_is_installed_with_its_page_and_runs_from_there(self):
        prefix = self.installed("Release")
        program = os.path.join(prefix, "bin", "serial-trace")
        with open(program, encoding="utf-8") as f:
            self.assertEqual(f.readline(), "#!/usr/bin/python3\n")
        self.assertTrue(os.access(program, os.X_OK))
        version = subprocess.run([program, "--version"], capture_output=True, text=True,
                                 timeout=30, check=True).stdout
        self.assertRegex(version, r"^serial-trace \d+\.\d+\n$")
        page = os.path.join(prefix, "share", "man", "man1", "serial-trace.1.gz")
        with gzip.open(page, "rt", encoding="utf-8") as f:
            self.assertEqual(f.readline().split()[:3], [".TH", "SERIAL-TRACE", "1"])

    def test_the_two_terminals_pages_differ_only_in_their_heading(self):
        def page(name):
            with open(os.path.join(BUILD, "doc", name + ".1"), encoding="utf-8") as f:
                return f.read().splitlines()

        merlak, vantel = page("merlak"), page("vantel")
        self.assertEqual(len(merlak), len(vantel))
        differing = [(a, b) for a, b in zip(merlak, vantel) if a != b]
        self.assertEqual([b for _, b in differing],
                         [merlak[0].replace("MERLAK", "VANTEL"),
                          "vantel, merlak \\- receiving terminals for a serial line"])

    def test_the_copyright_file_is_the_licence_in_the_debian_format(self):
        prefix = self.installed("Release")
        doc = os.path.join(prefix, "share", "doc", "serial-tools")
        with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
            copyright_file = f.read()
        with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
            licence = f.read()
        self.assertTrue(copyright_file.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nFiles: *\nCopyright: 2026 the serial-tools authors\nLicense: Expat\n",
                      copyright_file)
        self.assertIn("Copyright 2026 the serial-tools authors\n", licence)
        body = licence.split("Copyright 2026 the serial-tools authors\n\n", 1)[1].strip()
        expected = "\n".join(" " + line if line else " ." for line in body.split("\n"))
        self.assertTrue(copyright_file.endswith(expected + "\n"), copyright_file)

    def test_the_changelog_is_compressed_and_names_the_version(self):
        prefix = self.installed("Release")
        doc = os.path.join(prefix, "share", "doc", "serial-tools")
        with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt", encoding="utf-8") as f:
            first = f.readline()
        self.assertRegex(first, r"^serial-tools \(\d+\.\d+-\d+\) unstable; urgency=\w+$")


class Lintian(unittest.TestCase):
    def test_lintian_reports_no_error_and_no_warning(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                            "-B", out], check=True, stdout=subprocess.DEVNULL)
            packages = [name for name in os.listdir(out) if name.endswith(".deb")]
            self.assertEqual(len(packages), 1, packages)
            depends = subprocess.run(["dpkg-deb", "-f", os.path.join(out, packages[0]),
                                      "Depends"], capture_output=True, text=True,
                                     check=True).stdout
            self.assertIn("python3", [name.split()[0] for name in depends.split(", ")],
                          "serial-trace's interpreter")
            result = subprocess.run(["lintian", "--fail-on", "none", "--tag-display-limit", "0",
                                     os.path.join(out, packages[0])],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
            self.assertEqual(tags, [], result.stdout)


if __name__ == "__main__":
    mode = sys.argv[1]
    BUILD = os.path.abspath(sys.argv[2])
    if mode == "lintian":
        missing = [tool for tool in ("lintian", "dpkg-deb", "cpack") if not shutil.which(tool)]
        if missing:
            print("SKIP: not installed: " + ", ".join(missing))
            sys.exit(SKIP)
        suite = Lintian
    else:
        SOURCE = sys.argv[3]
        suite = Install
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(suite))
    sys.exit(0 if result.wasSuccessful() else 1)
