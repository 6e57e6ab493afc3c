#!/usr/bin/env python3
"""Checks a DLL's export table: check_exports.py <objdump> <dll> <ordinal>=<name>...

Fails unless the DLL exports exactly the given names, each at the given ordinal."""
import re
import subprocess
import sys


def exports(objdump, dll):
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    base = re.search(r"Ordinal Base (\d+)", text)
    if not base:
        sys.exit(f"{dll}: no export table")
    base = int(base.group(1))
    table = text.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
    found = {}
    # Older binutils print "[index] name", newer ones "[index] +base[ordinal] rva name".
    for line in table.strip().splitlines():
        m = re.match(r"\s*\[\s*(\d+)\]\s+(?:\+base\[\s*(\d+)\]\s+[0-9a-fA-F]+\s+)?(\S+)\s*$", line)
        if not m:
            sys.exit(f"{dll}: unreadable export line {line!r}")
        ordinal = int(m.group(2)) if m.group(2) else int(m.group(1)) + base
        found[ordinal] = m.group(3)
    return found


def main():
    objdump, dll, *wanted = sys.argv[1:]
    expected = {int(o): n for o, n in (w.split("=", 1) for w in wanted)}
    found = exports(objdump, dll)
    if found != expected:
        sys.exit(f"{dll}: exports {sorted(found.items())}, expected {sorted(expected.items())}")
    print(f"{dll}: {sorted(found.items())}")


main()
