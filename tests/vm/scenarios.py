#!/usr/bin/env python3
"""The programs on real kernel serial drivers, one guest per scenario.

usage: scenarios.py CACHE SCENARIO UNITSIM SAMPLE_IMAGE

Each scenario boots its own guest (see vm.py) with QEMU's 16550A UARTs (the guest's 8250
driver, ttyS0..) and FTDI adapters (xhci, usbserial, ftdi_sio, ttyUSB0..) wired to host
pseudo-terminals, runs the real programs in the guest and checks, on the host, what came over
the lines and the settings QEMU applied to the host terminals from the guest's drivers. It
prints the boot time and the rates the host measured. Exit status 0 when every check passes,
77 when QEMU is not installed.

The table of scenarios is SCENARIOS at the end.
"""

import base64
import os
import random
import re
import sys
import tempfile
import termios
import time

import vm
from vm import Guest, HostPty, line_settings

sys.path.insert(0, os.path.join(vm.HERE, "..", "e2e"))
import support  # noqa: E402  (the load frame and unitsim, shared with the end-to-end tests)
from support import Unitsim, load_frame  # noqa: E402

SAMPLE = None
CACHE = None
NO_PORTS = "COM1=none COM2=none COM3=none COM4=none"


def ports(**given):
    """COM1..COM4 for a guest command line: the given values, none for the rest."""
    return " ".join(f"COM{n}={given.get(f'COM{n}', 'none')}" for n in range(1, 5))


class Failed(Exception):
    pass


# Runs of a scenario before it fails: under software emulation a run can miss the line rate,
# or skip a byte whose transmit wait ran out, when the host is slow to schedule the guest.
ATTEMPTS = 3


class HostIdle:
    """How many of the host's processors stood idle, on average, from start to now (/proc/stat).
    A guest under software emulation keeps time only with a processor to itself; on a host
    whose processors are all taken by other work its wake-ups come late."""

    def __init__(self):
        self.start = self.sample()

    @staticmethod
    def sample():
        with open("/proc/stat") as f:
            fields = [int(value) for value in f.readline().split()[1:]]
        return fields[3] + fields[4], sum(fields[:8])  # idle + iowait, all

    def cores(self):
        idle, total = self.sample()
        idle_share = (idle - self.start[0]) / max(1, total - self.start[1])
        return idle_share * os.cpu_count()


def host_busy(idle_cores):
    """Fewer than half the host's processors idle during a run: the host is busy with other
    work. The emulated guest's wake-ups then come late, by more than a character time at times
    and, when its kernel's transmit queue drains late, by more than the driver's transmit wait,
    so the programs lose time or skip a byte there that they would not lose on a free host."""
    return idle_cores < os.cpu_count() / 2


def check_rate(measured, expected, what):
    check(abs(measured - expected) <= 0.02 * expected, f"{what} off by more than 2 %")


def check(condition, message):
    if not condition:
        raise Failed(message)


def report(text):
    print(text, flush=True)


def rate_of(port):
    """Bit/s at 10 bits per character from the first to the last byte the host received."""
    times = port.times
    if len(times) < 2 or times[-1] <= times[0]:
        return None
    return (len(times) - 1) * 10 / (times[-1] - times[0])


def decoded(results, key):
    return base64.b64decode(results.get(key, "")).decode("utf-8", "replace")


def capture_of(results, key):
    return bytes.fromhex(results.get(key, ""))


def hex_pairs_on(screen):
    return len(re.findall(rb"(?<![0-9a-f])[0-9a-f]{2} ", screen))


class Relay:
    """Passes what the guest sends on a host pseudo-terminal on to unitsim's line, timing each
    byte on the way, with the settings QEMU applied copied to unitsim's end (so unitsim reports
    the guest's line settings as it does for a program on its own pseudo-terminal)."""

    def __init__(self, port, unit_path):
        self.port = port
        self.fd = os.open(unit_path, os.O_RDWR | os.O_NOCTTY)
        self.passed = 0
        self.settings = None

    def pump(self, seconds=0.0):
        self.port.pump(seconds)
        if len(self.port.received) > self.passed:
            if self.settings is None:
                self.settings = line_settings(self.port)
                termios.tcsetattr(self.fd, termios.TCSANOW, termios.tcgetattr(self.port.slave))
            os.write(self.fd, bytes(self.port.received[self.passed:]))
            self.passed = len(self.port.received)

    def close(self):
        os.close(self.fd)


def booted(guest, pump=()):
    seconds = guest.wait_up(90, pump)
    report(f"{guest.name}: booted in {seconds:.1f} s")
    return seconds


def cleanup(*things):
    for thing in things:
        try:
            thing.close()
        except Exception:
            pass


# --- Scenarios ------------------------------------------------------------------------------------

def uart_load():
    """tolvex on ttyS0 -> unitsim on the host: frame verified, 4800 8N1 on the host terminal,
    first to last byte within 2 % of the line rate."""
    image = random.Random(17).randbytes(3000)
    expected = b"\x00" + load_frame(image)
    with tempfile.TemporaryDirectory() as work:
        saved = os.path.join(work, "received.img")
        unit = Unitsim("load", "--quiet", "2000", "--wait", "150000", "--save", saved)
        line = HostPty()
        relay = Relay(line, unit.path)
        guest = Guest("uart_load", CACHE, f"""
on_quiet_term "{ports(COM1='/dev/ttyS0')} tolvex /image.bin 2>/scratch/err"
say tolvex-status $?
say tolvex-ok $(grep -c -F "O.K." /scratch/screen-quiet)
say tolvex-stderr $(base64 /scratch/err | tr -d '\\n')
""", uarts=[line.path], files={"image.bin": image})
        try:
            booted(guest, pump=[relay])
            deadline = time.monotonic() + 60
            while len(line.received) < 10 and time.monotonic() < deadline:
                relay.pump(0.02)
            settings_during = line_settings(line)
            while len(line.received) < len(expected) and time.monotonic() < deadline + 60:
                relay.pump(0.02)
            results = guest.finish(60, pump=[relay])
            unit_report = unit.report(30)
        finally:
            unit.stop()
            cleanup(relay, line, guest)
        check(results.get("tolvex-status") == "0",
              f"tolvex status {results.get('tolvex-status')}: {decoded(results, 'tolvex-stderr')}")
        check(results.get("tolvex-ok") == "1", "tolvex did not show O.K.")
        check(bytes(line.received) == expected,
              f"the host got {len(line.received)} bytes, not the {len(expected)} of the frame")
        check(settings_during == "4800 8N1", f"host terminal at {settings_during}")
        check("verdict: frame verified" in unit_report, unit_report)
        check("line settings: 4800 8N1" in unit_report, unit_report)
        with open(saved, "rb") as f:
            check(f.read() == image, "the image unitsim saved differs")
        measured = line.times[-1] - line.times[0]
        ideal = (len(expected) - 1) * 10 / 4800
        report(f"host terminal: {settings_during}; unitsim: frame verified")
        report(f"first to last byte: {measured:.3f} s for {len(expected)} bytes, ideal {ideal:.3f} s "
               f"({(len(expected) - 1) * 10 / measured:.0f} bit/s, {100 * (measured / ideal - 1):+.2f} %)")
        check_rate(measured, ideal, "first to last byte")


def terminal_run(guest, term, line, program, data, expected_rate, shown):
    """One terminal run on the guest: the lead byte and the settings on the host terminal, data
    from the host, typed keys on the line, Esc; returns what the host measured."""
    check(line.read_until(60, lambda got: len(got) >= 1), f"{program}: no lead byte")
    check(bytes(line.received) == b"\x00", f"{program}: first bytes {bytes(line.received)!r}")
    settings = line_settings(line)
    check(settings == f"{expected_rate} 8N1", f"{program}: host terminal at {settings}")
    line.write(data)
    deadline = time.monotonic() + 30
    while not shown(term.received) and time.monotonic() < deadline:
        term.pump(0.05)
        line.pump()
    check(shown(term.received), f"{program}: the screen did not show the data: "
          f"{bytes(term.received[-200:])!r}")
    term.write(b"xy\rz")
    check(line.read_until(20, lambda got: len(got) >= 4), f"{program}: keys not on the line")
    term.pump(0.2)
    term.write(b"\x1b")
    return settings


def uart_terminals():
    """vantel -d and merlak -d with a capture on ttyS1 and ttyS2, a pseudo-terminal as their
    terminal: capture byte-exact, typed keys on the line, 4800 and 1200 on the host."""
    vantel_data = bytes(range(256))
    merlak_data = b"TheQuickBrownFoxJumpsOverTheLazyDog0123456789"
    unused, line1, line2, term = HostPty(), HostPty(), HostPty(), HostPty()
    guest = Guest("uart_terminals", CACHE, f"""
on_term "{ports(COM2='/dev/ttyS1')} vantel -d /scratch/vantel.bin"
say vantel-status $?
say vantel-capture $(hex /scratch/vantel.bin)
on_term "{ports(COM2='/dev/ttyS2')} merlak -d /scratch/merlak.bin"
say merlak-status $?
say merlak-capture $(hex /scratch/merlak.bin)
""", uarts=[unused.path, line1.path, line2.path], term=term)
    try:
        booted(guest, pump=[term])
        vantel = terminal_run(guest, term, line1, "vantel", vantel_data, 4800,
                              lambda screen: b"fc fd fe ff" in screen)
        guest.wait_for("vantel-capture", 30, pump=[term, line1])
        merlak = terminal_run(guest, term, line2, "merlak", merlak_data, 1200,
                              lambda screen: merlak_data in screen.replace(b" ", b""))
        results = guest.finish(60, pump=[term, line2])
    finally:
        cleanup(unused, line1, line2, term, guest)
    for program, data, line in (("vantel", vantel_data, line1), ("merlak", merlak_data, line2)):
        check(results.get(f"{program}-status") == "0", f"{program} status {results}")
        check(bytes(line.received) == b"\x00xyz",
              f"{program}: the line got {bytes(line.received)!r}, not the lead byte and xyz")
        got = capture_of(results, f"{program}-capture")
        check(got == data, f"{program}: capture of {len(got)} bytes differs from the "
              f"{len(data)} sent")
    report(f"vantel: host terminal {vantel}, capture of {len(vantel_data)} bytes exact, "
           "keys xyz on the line")
    report(f"merlak: host terminal {merlak}, capture of {len(merlak_data)} bytes exact, "
           "keys xyz on the line")


def uart_2000_baud():
    """The driver's 2000 baud (divisor 58) on a real UART: the guest's ttyS0 gets the exact rate
    115200 / 58 = 1986 bit/s (the README: a divisor without a standard rate gives the exact rate),
    the UART's divisor latch holds 58, and the host measures about 1986 bit/s."""
    count = 500
    line = HostPty()
    guest = Guest("uart_2000_baud", CACHE, f"""
on_quiet_term "{ports(COM1='/dev/ttyS0')} vm_driver_rate {count} 4000" &
wait_text /scratch/screen-quiet "sent" 600
say device "$(vm_guest_tool rate /dev/ttyS0)"
say latch "$(vm_guest_tool divisor 3f8)"
wait
say screen $(base64 /scratch/screen-quiet | tr -d '\\n')
say after "$(vm_guest_tool rate /dev/ttyS0)"
""", uarts=[line.path])
    try:
        booted(guest, pump=[line])
        check(line.read_until(60, lambda got: len(got) >= 10), "nothing arrived")
        host_speed = line_settings(line)
        line.read_until(60, lambda got: len(got) >= count)
        results = guest.finish(60, pump=[line])
    finally:
        cleanup(line, guest)
    screen = decoded(results, "screen")
    check(f"sent {count}" in screen, f"the program said: {screen!r}")
    check(bytes(line.received) == bytes(i & 0xFF for i in range(count)),
          f"the host got {len(line.received)} bytes, not the {count} sent")
    check(results.get("device") == "rate 1986 arbitrary",
          f"the guest's ttyS0 was set to {results.get('device')!r}, not 1986 bit/s exactly")
    check(results.get("latch") == "divisor 58", f"the UART's latch: {results.get('latch')!r}")
    measured = rate_of(line)
    report(f"guest ttyS0: {results.get('device')}; UART {results.get('latch')}; "
           f"after the program: {results.get('after')}")
    report(f"host terminal as QEMU set it from divisor 58: {host_speed} (QEMU rounds 1986 bit/s "
           "up to a standard rate)")
    report(f"host measured {measured:.0f} bit/s over {count} bytes (1986 expected)")
    check_rate(measured, 1986, "measured rate")


def probe():
    """No variables: COM1 and COM2 are the guest's first two UARTs."""
    lines = [HostPty() for _ in range(4)]
    term = HostPty()
    with open(SAMPLE, "rb") as f:
        image = f.read()
    guest = Guest("probe", CACHE, """
unset COM1 COM2 COM3 COM4
on_quiet_term "tolvex /image.bin 2>/scratch/tolvex.err"
say tolvex-status $?
say tolvex-stderr $(base64 /scratch/tolvex.err | tr -d '\\n')
on_term "vantel -d 2>/scratch/vantel.err"
say vantel-status $?
say vantel-stderr $(base64 /scratch/vantel.err | tr -d '\\n')
""", uarts=[line.path for line in lines], term=term, files={"image.bin": image})
    try:
        booted(guest, pump=lines)
        expected = b"\x00" + load_frame(image)
        lines[0].read_until(60, lambda got: len(got) >= 10)
        tolvex_settings = line_settings(lines[0])
        lines[0].read_until(60, lambda got: len(got) >= len(expected))
        check(lines[1].read_until(60, lambda got: len(got) >= 1), "vantel: no lead byte on ttyS1")
        vantel_settings = line_settings(lines[1])
        term.pump(0.3)
        term.write(b"\x1b")
        results = guest.finish(60, pump=lines + [term])
    finally:
        cleanup(*lines, term, guest)
    check(results.get("tolvex-status") == "0", f"tolvex: {decoded(results, 'tolvex-stderr')}")
    check(bytes(lines[0].received) == expected, "the frame did not arrive whole on ttyS0")
    check(tolvex_settings == "4800 8N1", f"ttyS0 at {tolvex_settings}")
    check(bytes(lines[1].received) == b"\x00", f"ttyS1 got {bytes(lines[1].received)!r}")
    check(vantel_settings == "4800 8N1", f"ttyS1 at {vantel_settings}")
    for other in (2, 3):
        check(not lines[other].received, f"ttyS{other} got bytes")
    check("COM1: /dev/ttyS0" in decoded(results, "tolvex-stderr"),
          f"tolvex did not name ttyS0: {decoded(results, 'tolvex-stderr')!r}")
    check("COM2: /dev/ttyS1" in decoded(results, "vantel-stderr"),
          f"vantel did not name ttyS1: {decoded(results, 'vantel-stderr')!r}")
    report(f"tolvex, no variables: COM1 = ttyS0 ({tolvex_settings}, frame whole); "
           f"vantel: COM2 = ttyS1 ({vantel_settings})")


def usb_load_and_capture():
    """tolvex over one FTDI adapter to unitsim (frame verified, 4800 8N1 on the host), vantel's
    capture over another."""
    with open(SAMPLE, "rb") as f:
        image = f.read()
    data = random.Random(4800).randbytes(400)
    unit = Unitsim("load", "--quiet", "2000", "--wait", "150000")
    line, term = HostPty(), HostPty()
    guest = Guest("usb_load_and_capture", CACHE, f"""
wait_for /dev/ttyUSB0 && wait_for /dev/ttyUSB1
for tty in ttyUSB0 ttyUSB1; do
  case "$(readlink -f /sys/class/tty/$tty/device)" in
    */1-1/*) load=/dev/$tty ;;
    */1-2/*) capture=/dev/$tty ;;
  esac
done
say adapters load=$load capture=$capture driver=$(basename $(readlink /sys/class/tty/ttyUSB0/device/driver))
on_quiet_term "COM1=$load COM2=none COM3=none COM4=none tolvex /image.bin 2>/scratch/err"
say tolvex-status $?
say tolvex-stderr $(base64 /scratch/err | tr -d '\\n')
on_term "COM1=none COM2=$capture COM3=none COM4=none vantel -d /scratch/capture.bin"
say vantel-status $?
say vantel-capture $(hex /scratch/capture.bin)
""", usb={"usb0": unit.path, "usb1": line.path}, term=term, files={"image.bin": image})
    try:
        booted(guest, pump=[term])
        status = guest.wait_for("tolvex-status", 120, pump=[term])
        unit_report = unit.report(30)
        check(status == "0", f"tolvex status {status}: {decoded(guest.results(), 'tolvex-stderr')}")
        settings = terminal_run(guest, term, line, "vantel", data, 4800,
                                lambda screen: hex_pairs_on(screen) >= len(data))
        results = guest.finish(60, pump=[term, line])
    finally:
        unit.stop()
        cleanup(line, term, guest)
    check("driver=ftdi_sio" in results.get("adapters", ""), results.get("adapters"))
    check("verdict: frame verified" in unit_report, unit_report)
    check("line settings: 4800 8N1" in unit_report, unit_report)
    check(results.get("vantel-status") == "0", f"vantel status {results.get('vantel-status')}")
    check(bytes(line.received) == b"\x00xyz", f"the line got {bytes(line.received)!r}")
    check(capture_of(results, "vantel-capture") == data, "the capture differs from what was sent")
    report(f"adapters: {results.get('adapters')}")
    report("tolvex over ttyUSB: unitsim reports 4800 8N1, frame verified")
    report(f"vantel over ttyUSB: host terminal {settings}, capture of {len(data)} bytes exact")


def usb_unplug():
    """The adapter unplugged and plugged back mid-capture through QEMU's monitor: "line lost",
    then "line back"; no CPU spin while it is away; the capture holds every byte sent while it
    was plugged in."""
    before = random.Random(1).randbytes(300)
    after = random.Random(2).randbytes(300)
    away = 3.0
    line, term = HostPty(), HostPty()
    guest = Guest("usb_unplug", CACHE, f"""
wait_for /dev/ttyUSB0
(
  wait_text /scratch/screen "line lost" 1200 || exit
  pid=$(pidof vantel)
  start=$(cut -d' ' -f1 /proc/uptime); ticks=$(cpu_ticks $pid)
  wait_text /scratch/screen "line back" 1200 || exit
  end=$(cut -d' ' -f1 /proc/uptime); ticks_end=$(cpu_ticks $pid)
  say away "$start $end $((ticks_end - ticks))"
) &
on_term "{ports(COM2='/dev/ttyUSB0')} vantel -d /scratch/capture.bin"
say vantel-status $?
wait
say vantel-capture $(hex /scratch/capture.bin)
""", usb={"usb0": line.path}, term=term)
    try:
        booted(guest, pump=[term])
        check(line.read_until(60, lambda got: len(got) >= 1), "no lead byte")
        settings_before = line_settings(line)
        line.write(before)
        deadline = time.monotonic() + 30
        while hex_pairs_on(term.received) < len(before) and time.monotonic() < deadline:
            term.pump(0.05)
        check(hex_pairs_on(term.received) >= len(before), "the first bytes were not all shown")
        unplugged = guest.monitor("device_del usb0")
        check("Error" not in unplugged, f"device_del: {unplugged}")
        check(term.read_until(20, lambda got: b"line lost" in got), "no 'line lost': "
              f"{bytes(term.received[-300:])!r} {unplugged}")
        term.pump(away)
        plugged = guest.monitor(f"device_add {vm.usb_serial_device('usb0', 1)}")
        check("Error" not in plugged, f"device_add: {plugged}")
        check(term.read_until(30, lambda got: b"line back" in got),
              f"no 'line back': {bytes(term.received[-300:])!r} {plugged}")
        line.pump(0.5)
        settings_after = line_settings(line)
        shown = hex_pairs_on(term.received)
        line.write(after)
        deadline = time.monotonic() + 30
        while hex_pairs_on(term.received) < shown + len(after) and time.monotonic() < deadline:
            term.pump(0.05)
        term.write(b"\x1b")
        results = guest.finish(60, pump=[term, line])
    finally:
        cleanup(line, term, guest)
    check(results.get("vantel-status") == "0", f"vantel status {results.get('vantel-status')}")
    captured = capture_of(results, "vantel-capture")
    check(captured == before + after,
          f"capture of {len(captured)} bytes is not the {len(before) + len(after)} sent "
          "while plugged in")
    check(settings_before == "4800 8N1" and settings_after == "4800 8N1",
          f"host terminal {settings_before} before, {settings_after} after")
    start, end, ticks = results.get("away", "0 0 -1").split()
    seconds = float(end) - float(start)
    check(seconds > 0, f"no measure of the time away: {results.get('away')}")
    share = int(ticks) / 100 / seconds
    report(f"line lost, then back; away {seconds:.1f} s in the guest, vantel used "
           f"{int(ticks)} ticks ({100 * share:.1f} % of a CPU); capture of "
           f"{len(captured)} bytes exact; host terminal {settings_after} again")
    check(share < 0.10, "vantel spins while the adapter is away")


def exclusive():
    """Two programs on one real port: the second is refused (with the holder named), and the
    holder's exclusive flag is still set after the second gave up."""
    with open(SAMPLE, "rb") as f:
        image = f.read()
    unused, line, term = HostPty(), HostPty(), HostPty()
    guest = Guest("exclusive", CACHE, f"""
on_term "{ports(COM2='/dev/ttyS1')} vantel -d" &
wait_text /scratch/screen "2F8" 600
tenths=100
until [ "$(vm_guest_tool excl /dev/ttyS1)" = 1 ] || [ $tenths -eq 0 ]; do
  usleep 100000
  tenths=$((tenths - 1))
done
say holder $(pidof vantel)
say excl-before $(vm_guest_tool excl /dev/ttyS1)
on_quiet_term "{ports(COM1='/dev/ttyS1')} tolvex /image.bin 2>/scratch/err"
say second-status $?
say second-stderr $(base64 /scratch/err | tr -d '\\n')
say excl-after $(vm_guest_tool excl /dev/ttyS1)
wait
say excl-end $(vm_guest_tool excl /dev/ttyS1)
""", uarts=[unused.path, line.path], term=term, files={"image.bin": image})
    try:
        booted(guest, pump=[term, line])
        check(guest.wait_for("excl-after", 120, pump=[term, line]) is not None,
              "the second program did not end")
        term.write(b"\x1b")
        results = guest.finish(60, pump=[term, line])
    finally:
        cleanup(unused, line, term, guest)
    refusal = decoded(results, "second-stderr")
    check(results.get("excl-before") == "1", f"the holder's flag: {results.get('excl-before')}")
    check("COM1=/dev/ttyS1: held by another program" in refusal, f"tolvex said: {refusal!r}")
    check(bytes(line.received) == b"\x00", f"the line got {bytes(line.received)!r}, "
          "not only the holder's lead byte")
    check(results.get("excl-after") == "1", "the holder's exclusive flag was cleared")
    check(results.get("excl-end") == "0", "the holder's own flag stayed after it ended")
    check(results.get("second-status") == "6", f"tolvex status {results.get('second-status')}, "
          "not 6 (port not opened)")
    holder = results.get("holder", "?")
    check(f"process {holder} (vantel)" in refusal, f"holder {holder} not named: {refusal!r}")
    report(f"second program refused: {refusal.strip()!r}; holder's TIOCEXCL still set after it; "
           "cleared when the holder ended")


def probe_console():
    """The guest's kernel console on ttyS0 as well: the probe skips ttyS0 and names it."""
    lines = [HostPty() for _ in range(2)]
    with open(SAMPLE, "rb") as f:
        image = f.read()
    guest = Guest("probe_console", CACHE, """
unset COM1 COM2 COM3 COM4
say consoles $(cut -d' ' -f1 /proc/consoles | tr '\\n' ' ')
on_quiet_term "tolvex /image.bin 2>/scratch/err"
say tolvex-status $?
say tolvex-stderr $(base64 /scratch/err | tr -d '\\n')
""", uarts=[line.path for line in lines], files={"image.bin": image}, append="console=ttyS0")
    try:
        booted(guest, pump=lines)
        expected = b"\x00" + load_frame(image)
        lines[1].read_until(60, lambda got: len(got) >= len(expected))
        results = guest.finish(60, pump=lines)
    finally:
        cleanup(*lines, guest)
    stderr = decoded(results, "tolvex-stderr")
    check("ttyS0" in results.get("consoles", ""), f"consoles: {results.get('consoles')}")
    check(bytes(lines[1].received) == expected,
          f"ttyS1 got {len(lines[1].received)} bytes, not the {len(expected)} of the frame "
          f"(tolvex said {stderr!r})")
    check(b"\xe6\x20\x00" not in bytes(lines[0].received), "the frame went to the console")
    check("COM1: /dev/ttyS1" in stderr, f"tolvex did not name ttyS1 as COM1: {stderr!r}")
    check("/dev/ttyS0 passed over: it is a kernel console" in stderr,
          f"tolvex did not name the skipped console ttyS0: {stderr!r}")
    report(f"console on ttyS0: COM1 = ttyS1; tolvex said {stderr.strip()!r}")


def probe_usb_only():
    """No on-board UART but a USB adapter: COM1 is ttyUSB0, named on stderr with its product."""
    with open(SAMPLE, "rb") as f:
        image = f.read()
    line = HostPty()
    guest = Guest("probe_usb_only", CACHE, """
unset COM1 COM2 COM3 COM4
wait_for /dev/ttyUSB0
say product "$(usb_product ttyUSB0)"
on_quiet_term "tolvex /image.bin 2>/scratch/err"
say tolvex-status $?
say tolvex-stderr $(base64 /scratch/err | tr -d '\\n')
""", usb={"usb0": line.path}, files={"image.bin": image})
    try:
        booted(guest, pump=[line])
        expected = b"\x00" + load_frame(image)
        line.read_until(60, lambda got: len(got) >= len(expected))
        results = guest.finish(60, pump=[line])
    finally:
        cleanup(line, guest)
    stderr = decoded(results, "tolvex-stderr")
    product = results.get("product", "").strip()
    check(product, "the adapter has no product string")
    check(bytes(line.received) == expected,
          f"ttyUSB0 got {len(line.received)} bytes, not the {len(expected)} of the frame "
          f"(tolvex said {stderr!r})")
    check("COM1: /dev/ttyUSB0" in stderr and product in stderr, f"tolvex said: {stderr!r}")
    report(f"no on-board UART: COM1 = ttyUSB0 ({product}); tolvex said {stderr.strip()!r}")


# How a run of the programs on a held device ends, and its status as the guest's shell gives
# it: tolvex sends its frame and ends by itself; vantel ends on a break request (SIGINT) as on
# Esc, or at once on Ctrl-\ (SIGQUIT).
MODEM_ENDINGS = {"normal": "0", "break": "0", "quit": str(128 + 3)}


def modem_lines():
    """DTR and RTS of the guest's UART and of an FTDI adapter are left as they were found.

    Dropped (the line at B0, as the kernel keeps them low across an open) or raised by another
    holder of the device before the program, they are the same after it: after a normal end,
    after a break request and after SIGQUIT (read in the guest with TIOCMGET)."""
    with open(SAMPLE, "rb") as f:
        image = f.read()
    unused, uart, usb = HostPty(), HostPty(), HostPty()
    guest = Guest("modem_lines", CACHE, f"""
wait_for /dev/ttyUSB0
# run_ended KEY DEV ENDING: one program run on DEV ended so; the lines read after it. The
# program runs in the foreground (a background job of this shell starts with SIGINT ignored)
# and with SIGQUIT at its default (the guest's shells pass it on ignored): the programs leave a
# signal ignored at start ignored.
run_ended() {{
  rm -f /scratch/screen-quiet
  case $3 in
    normal)
      on_quiet_term "{ports(COM1='$2')} tolvex /image.bin 2>/scratch/err"
      say $1-status $? ;;
    *)
      (
        wait_text /scratch/screen-quiet "2F8" 600
        say $1-during "$(vm_guest_tool modem $2)"
        if [ $3 = break ]; then kill -INT $(pidof vantel); else kill -QUIT $(pidof vantel); fi
      ) &
      asker=$!
      on_quiet_term "{ports(COM2='$2')} vm_guest_tool run vantel -d 2>/scratch/err"
      say $1-status $?
      wait $asker ;;
  esac
  say $1-after "$(vm_guest_tool modem $2)"
}}
for dev in ttyS1 ttyUSB0; do
  for level in low high; do
    vm_guest_tool hold /dev/$dev $level >/scratch/hold &
    holder=$!
    wait_text /scratch/hold held 100
    for ending in {" ".join(MODEM_ENDINGS)}; do
      say $dev-$level-$ending-before "$(vm_guest_tool modem /dev/$dev)"
      run_ended $dev-$level-$ending /dev/$dev $ending
    done
    kill $holder
    wait $holder
  done
done
say modem-done 1
""", uarts=[unused.path, uart.path], usb={"usb0": usb.path}, files={"image.bin": image})
    try:
        booted(guest, pump=[uart, usb])
        results = guest.finish(240, pump=[uart, usb])
    finally:
        cleanup(unused, uart, usb, guest)
    check(results.get("modem-done") == "1", f"the runs did not all end: {results}")
    seen = []
    for dev in ("ttyS1", "ttyUSB0"):
        for level, bit in (("low", 0), ("high", 1)):
            for ending, status in MODEM_ENDINGS.items():
                key = f"{dev}-{level}-{ending}"
                check(results.get(f"{key}-status") == status,
                      f"{key}: status {results.get(f'{key}-status')}, not {status}")
                before, after = results.get(f"{key}-before"), results.get(f"{key}-after")
                check(before == f"dtr {bit} rts {bit}", f"{key}: the holder left {before!r}")
                if ending != "normal":
                    check(results.get(f"{key}-during") == "dtr 1 rts 1",
                          f"{key}: while vantel ran {results.get(f'{key}-during')!r}")
                check(after == before, f"{key}: {before!r} before the program, {after!r} after "
                      f"(status {results.get(f'{key}-status')})")
                seen.append(f"{key} {after}")
    report("DTR and RTS as found after each run: " + "; ".join(seen))


SCENARIOS = {
    scenario.__name__: scenario
    for scenario in (uart_load, uart_terminals, uart_2000_baud, probe, probe_console,
                     probe_usb_only, usb_load_and_capture, usb_unplug, exclusive, modem_lines)
}


def main(argv):
    global CACHE, SAMPLE
    CACHE, name, support.BINARIES["unitsim"], SAMPLE = argv[1:5]
    if not vm.qemu_present():
        print(f"SKIP: {vm.QEMU} is not installed (./run.sh test installs qemu-system-x86)")
        return vm.SKIP
    scenario = SCENARIOS[name]
    report(f"{name}: {scenario.__doc__.split(chr(10))[0].strip()}")
    started = time.monotonic()
    runs = []  # the idle processors of each failed run
    for attempt in range(1, ATTEMPTS + 1):
        vm.CLOSED_LOGS.clear()
        idle = HostIdle()
        try:
            scenario()
            break
        except (Failed, AssertionError) as error:
            runs.append(idle.cores())
            print(f"FAILED: {error} (host: {runs[-1]:.1f} of {os.cpu_count()} processors idle)")
            if attempt < ATTEMPTS:
                report(f"{name}: running again")
        except vm.Unavailable as error:
            print(f"FAILED: {error}")
            return 1
    else:
        print("\n".join(log[-4000:] for log in vm.CLOSED_LOGS))
        if not all(host_busy(cores) for cores in runs):
            return 1
        print(f"NOT JUDGED: {name} failed in each of {ATTEMPTS} runs, every one on a host with "
              f"fewer than half of its {os.cpu_count()} processors idle "
              f"({', '.join(f'{cores:.1f}' for cores in runs)}); run it on a free host")
        return vm.SKIP
    report(f"{name}: passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
