#!/usr/bin/env python3
"""Shows a line trace (SERIAL_TRACE=FILE) side by side: what the program sent on the left,
what it received on the right, one trace line a row in time order, each row with its time
and port. Events (settings, modem lines, break, a lost line, the end) stand in the column of
their side.

usage: trace_view.py [--from SECONDS] [--to SECONDS] [--port COMn] [--hex | --ascii] [FILE]

--from and --to cut out the rows whose time lies in that range (seconds since the trace's
first event, as the trace shows them); --port keeps one port's rows; --hex or --ascii shows
the bytes in one form only. FILE is the trace, or standard input when it is missing or "-".
"""

import argparse
import re
import sys

LINE = re.compile(r"^\s*(-?\d+\.\d{6}) (\S+) +([<>]) (.*)$")
BYTES = re.compile(r"^((?:[0-9A-F]{2} )+)\s*\|(.*)\|$")


def parse(line):
    """A trace line as (seconds, port, direction, hex, ascii, event), or None for the header
    and anything else that is no event."""
    match = LINE.match(line.rstrip("\n"))
    if not match:
        return None
    time, port, direction, rest = match.groups()
    data = BYTES.match(rest)
    if data:
        return float(time), port, direction, data.group(1).split(), data.group(2), None
    return float(time), port, direction, None, None, rest


def cell(entry, form):
    """The text of one side's column."""
    _, _, _, hex_bytes, ascii, event = entry
    if event is not None:
        return event
    if form == "hex":
        return " ".join(hex_bytes)
    if form == "ascii":
        return ascii
    return f"{' '.join(hex_bytes):<47}  {ascii}"


def view(lines, start=None, end=None, port=None, form="both"):
    """The side-by-side rows of a trace's lines, with a heading."""
    width = {"both": 65, "hex": 47, "ascii": 16}[form]
    rows = []
    for line in lines:
        if line.startswith("#"):
            rows.append(line.rstrip("\n"))
            continue
        entry = parse(line)
        if entry is None:
            continue
        time, where, direction = entry[0], entry[1], entry[2]
        if (start is not None and time < start) or (end is not None and time > end):
            continue
        if port is not None and where not in (port, "all"):
            continue
        sent = cell(entry, form) if direction == ">" else ""
        received = cell(entry, form) if direction == "<" else ""
        rows.append(f"{time:11.6f} {where:<4} {sent:<{width}} | {received}".rstrip())
    heading = f"{'time':>11} {'port':<4} {'sent >':<{width}} | < received"
    first = 1 if rows and rows[0].startswith("#") else 0
    return rows[:first] + [heading] + rows[first:]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--from", dest="start", type=float, metavar="SECONDS")
    parser.add_argument("--to", dest="end", type=float, metavar="SECONDS")
    parser.add_argument("--port", metavar="COMn")
    forms = parser.add_mutually_exclusive_group()
    forms.add_argument("--hex", dest="form", action="store_const", const="hex")
    forms.add_argument("--ascii", dest="form", action="store_const", const="ascii")
    parser.add_argument("file", nargs="?", default="-")
    args = parser.parse_args(argv)
    try:
        source = sys.stdin if args.file == "-" else open(args.file, encoding="ascii",
                                                           errors="replace")
    except OSError as error:
        print(f"{args.file}: {error.strerror}", file=sys.stderr)
        return 1
    with source:
        for row in view(source, args.start, args.end, args.port, args.form or "both"):
            print(row)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BrokenPipeError:  # a pager that quit early
        sys.exit(0)
