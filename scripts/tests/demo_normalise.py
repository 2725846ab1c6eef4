#!/usr/bin/env python3
"""The demo run's program log or simulator record with what differs from run to run taken out, so
that a Linux run and a Windows run of the same script can be compared line by line:

    demo_normalise.py log|record FILE [--folder DIR]... [--port N]... [--name FROM=TO]...

Times, the given ports and program folders, path separators and line ends are made uniform; so are
the two things the platform itself gives: the library suffix (.dll/.so) and the program's file
name (RoruduzuvUdivozu.exe/RoruduzuvUdivozu). --name renames a file the test chose (a scenario
library's variant)."""

import argparse
import re
import sys

TIME_OF_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} ")
SECONDS_OF_RECORD = re.compile(r"^\s*\d+(\.\d+)? ")
# The registration's TimeMoment, in the decoded text and in the bytes.
MOMENT = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}")


def uniform(text, args):
    text = text.replace("\\", "/")
    for folder in sorted(args.folder, key=len, reverse=True):
        folder = folder.replace("\\", "/").rstrip("/")
        # Wine shows a Linux folder as drive Z:.
        text = re.sub(r"(?:[A-Za-z]:)?" + re.escape(folder), "<folder>", text)
    # Every loopback address with its port (the ephemeral ends of the connections, too).
    text = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:<port>", text)
    for port in args.port:
        text = re.sub(r"(?<!\d)" + re.escape(port) + r"(?!\d)", "<port>", text)
    for pair in args.name:
        before, _, after = pair.partition("=")
        text = text.replace(before, after)
    text = re.sub(r"\.dll\b", ".so", text)
    return re.sub(r"\bRoruduzuvUdivozu\.exe\b", "RoruduzuvUdivozu", text)


def log_lines(data, args):
    for line in data.decode("cp1251", "replace").split("\n")[:-1] if data.endswith(b"\n") else []:
        yield uniform(TIME_OF_LINE.sub("", line.rstrip("\r")), args)


def record_lines(data, args):
    for raw in data.split(b"\n"):
        raw = MOMENT.sub(b"yyyy/mm/dd hh:nn:ss.zzz", raw.rstrip(b"\r"))
        text, bar, hexed = raw.decode("cp1251", "replace").partition(" | ")
        if bar:
            try:
                payload = MOMENT.sub(b"yyyy/mm/dd hh:nn:ss.zzz", bytes.fromhex(hexed))
                hexed = " ".join("%02X" % b for b in payload)
            except ValueError:
                pass  # a cut hex text stays as it is
        if text:
            yield uniform(SECONDS_OF_RECORD.sub("", text), args) + bar + hexed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=["log", "record"])
    parser.add_argument("file")
    parser.add_argument("--folder", action="append", default=[])
    parser.add_argument("--port", action="append", default=[])
    parser.add_argument("--name", action="append", default=[])
    args = parser.parse_args()
    with open(args.file, "rb") as f:
        data = f.read()
    lines = log_lines(data, args) if args.kind == "log" else record_lines(data, args)
    sys.stdout.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
