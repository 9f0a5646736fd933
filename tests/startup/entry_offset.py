#!/usr/bin/env python3
"""Writes the value of one symbol of a 32-bit little-endian ELF file as a
4-byte little-endian word: entry_offset.py ELF SYMBOL OUT"""
import struct
import sys


def symbol_value(path, wanted):
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    for section in sections:
        if section[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[section[6]][4]
        for at in range(section[4], section[4] + section[5], 16):
            name, value = struct.unpack_from("<II", data, at)
            end = data.index(b"\0", strtab + name)
            if data[strtab + name:end].decode() == wanted:
                return value
    sys.exit("%s: no symbol %s" % (path, wanted))


if __name__ == "__main__":
    elf, symbol, out = sys.argv[1:]
    with open(out, "wb") as f:
        f.write(struct.pack("<I", symbol_value(elf, symbol)))
