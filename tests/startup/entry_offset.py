#!/usr/bin/env python3
"""Writes the value of one symbol of a 32-bit little-endian ELF file as a
4-byte little-endian word: entry_offset.py ELF SYMBOL OUT"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from elf_symbols import ElfFile  # noqa: E402


def symbol_value(path, wanted):
    value = ElfFile(path).symbol_values().get(wanted)
    if value is None:
        sys.exit("%s: no symbol %s" % (path, wanted))
    return value


if __name__ == "__main__":
    elf, symbol, out = sys.argv[1:]
    with open(out, "wb") as f:
        f.write(struct.pack("<I", symbol_value(elf, symbol)))
