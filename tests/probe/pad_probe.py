#!/usr/bin/env python3
"""Turns the linked probe into probe.bin: appends pseudo-random padding up to
a size, and writes the checked length and the CRC-32 of the whole file into
the probe's header, so that the probe can tell whether its bytes arrived
intact.

The padding carries about four bits of entropy per byte: it compresses
roughly two to one, like a real kernel, and no run of it repeats.
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import zlib

MAGIC = b"PRB1"
MAGIC_OFFSET = 4
LENGTH_OFFSET = 8
CRC_OFFSET = 12
HEADER_SIZE = 16
# Relocations that would make the probe depend on its load address.
FORBIDDEN_RELOCATIONS = ("R_ARM_ABS32", "R_ARM_GOT", "R_ARM_BASE_PREL", "R_ARM_TARGET1")


# Keeps the low four bits of each random byte, as letters '@' to 'O'.
FOUR_BITS = bytes(0x40 | (b & 0x0F) for b in range(256))


def padding(count, seed):
    """count pseudo-random bytes, four random bits each, the same for a seed."""
    return random.Random(seed).randbytes(count).translate(FOUR_BITS)


def parse_size(text):
    text = text.strip().lower()
    scale = 1
    for suffix, factor in (("k", 1 << 10), ("m", 1 << 20)):
        if text.endswith(suffix):
            text, scale = text[:-1], factor
    return int(text, 0) * scale


def check_relocations(readelf, elf):
    """Fails on relocations in loaded sections that need the load address
    (debug sections hold absolute offsets and are never loaded)."""
    listing = subprocess.run([readelf, "-r", elf], check=True, capture_output=True,
                             text=True).stdout
    bad = []
    loaded = False
    for line in listing.splitlines():
        if line.startswith("Relocation section"):
            loaded = ".debug" not in line
        elif loaded and any(name in line for name in FORBIDDEN_RELOCATIONS):
            bad.append(line.strip())
    if bad:
        sys.exit("pad_probe: %s holds address-dependent relocations:\n  %s"
                 % (elf, "\n  ".join(bad)))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("input", help="raw probe from the link")
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--size", default="0",
                        help="pad to this many bytes (suffix k or m); 0: no padding")
    parser.add_argument("--seed", type=lambda s: int(s, 0), default=1)
    parser.add_argument("--elf", help="linked ELF, checked for absolute relocations")
    parser.add_argument("--readelf", default="llvm-readelf")
    args = parser.parse_args()

    if args.elf:
        check_relocations(args.readelf, args.elf)
    with open(args.input, "rb") as f:
        probe = bytearray(f.read())
    if probe[MAGIC_OFFSET:MAGIC_OFFSET + 4] != MAGIC:
        sys.exit("pad_probe: %s is no probe (no %r header)" % (args.input, MAGIC))
    probe += bytes(-len(probe) % 4)
    size = parse_size(args.size)
    if size and size < len(probe):
        sys.exit("pad_probe: the probe alone is %d bytes, above --size %d" % (len(probe), size))
    if size:
        probe += padding(size - len(probe), args.seed)

    struct.pack_into("<II", probe, LENGTH_OFFSET, len(probe), 0)
    struct.pack_into("<I", probe, CRC_OFFSET, zlib.crc32(bytes(probe)))
    temporary = args.output + ".part"
    with open(temporary, "wb") as f:
        f.write(probe)
    os.replace(temporary, args.output)


if __name__ == "__main__":
    main()
