#!/usr/bin/env python3
"""Checks the device-tree library's image objects for what the image cannot
carry before its fix-up: writable or zero-initialised data, absolute
relocations in loaded sections, and calls to anything but the library itself
and the shared string routines.

usage: check_image_objects.py READELF OBJECT...
"""
import re
import subprocess
import sys

STRING_ROUTINES = {"strlen", "strnlen", "memset", "memcpy", "memmove", "memcmp", "memchr",
                   "strcmp", "strncmp", "strchr", "strrchr", "strstr"}


def readelf(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def is_loaded(section):
    return not section.startswith((".debug", ".comment", ".ARM.attributes", ".note", ".llvm"))


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    tool, objects = sys.argv[1], sys.argv[2:]
    faults = []
    defined, undefined = set(), {}
    for obj in objects:
        for line in readelf(tool, "-S", "-W", obj).splitlines():
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+\S+\s+\S+\s+([0-9a-f]+)", line)
            if not m:
                continue
            name, size = m.group(1), int(m.group(3), 16)
            if re.match(r"\.(data|bss|tbss|tdata|got|init_array|fini_array)\b", name) and size:
                faults.append(f"{obj}: section {name} holds {size} bytes")
        section = None
        for line in readelf(tool, "-r", "-W", obj).splitlines():
            m = re.match(r"Relocation section '\.rel\.?([^']*)'", line)
            if m:
                section = "." + m.group(1).lstrip(".")
                continue
            if "R_ARM_ABS32" in line and section and is_loaded(section):
                faults.append(f"{obj}: absolute relocation in {section}: {line.split()[-1]}")
        for line in readelf(tool, "-s", "-W", obj).splitlines():
            fields = line.split()
            if len(fields) < 8 or not fields[0].endswith(":"):
                continue
            name = fields[7]
            if fields[6] == "UND":
                if name:
                    undefined.setdefault(name, obj)
            elif fields[4] in ("GLOBAL", "WEAK"):
                defined.add(name)
    for name, obj in sorted(undefined.items()):
        if name not in defined and name not in STRING_ROUTINES:
            faults.append(f"{obj}: calls {name}, which is neither the library's nor a string routine")
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{len(objects)} objects: no writable data, no absolute relocations, no foreign calls")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
