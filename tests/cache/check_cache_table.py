#!/usr/bin/env python3
"""Reads processor_cache_table out of a linked ELF file (the image's, or the
cache test program's) and checks it as assembled: every row's value and mask,
every slot decoded to the routine it branches to (or a return), and the rows
that particular MIDR values select, walking the decoded table the way the
dispatcher does. The control-register write that switches the MMU on, its
read-back and the dependent return must open a 32-byte block. Where the file
holds the EFI hand-over's clean stretch, the routines that run with the MMU
off must lie inside it."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cache_rows import ROWS  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from elf_symbols import SHT_PROGBITS, ElfFile  # noqa: E402

RETURN_INSTRUCTION = 0xE1A0F00E  # mov pc, lr
ROW_WORDS = 5

# MIDR -> (row, enable, disable, clean) that the walk must reach.
MIDR_EXAMPLES = [
    (0x41069265, 6, "enable_caches_mmu_v4", "disable_caches_mmu_v4", "clean_caches_test_loop"),
    (0x00000000, 19, None, None, None),
    (0x000F7000, 7, None, None, None),
    (0x000FC000, 18, "enable_caches_mmu_v7", "disable_caches_mmu_v7", "clean_caches_mmu_v7_range"),
    (0x41807200, 3, "enable_caches_mmu_v4", "disable_caches_mmu_v4", None),
    (0x41007200, 7, None, None, None),
    (0x66055261, 13, "enable_caches_mmu_v4_invalidating", "disable_caches_mmu_v4", "clean_caches_single_op"),
    (0x66015271, 19, None, None, None),
]


class Elf(ElfFile):
    def __init__(self, path):
        super().__init__(path)
        self.symbols = {}
        self.functions = {}
        for name, value, size, info in self.symbol_entries():
            if not name or name.startswith("$"):
                continue
            self.symbols[name] = (value, size)
            if info & 0xF == 2:  # STT_FUNC
                self.functions[value] = name

    def word(self, address):
        for _name, stype, _flags, addr, offset, size, *_rest in self.sections:
            if stype == SHT_PROGBITS and addr <= address and address + 4 <= addr + size:
                return struct.unpack_from("<I", self.data, offset + address - addr)[0]
        raise AssertionError("address 0x%x is in no section with contents" % address)


def decode_slot(elf, address):
    insn = elf.word(address)
    if insn == RETURN_INSTRUCTION:
        return None
    if insn >> 24 != 0xEA:
        raise AssertionError("slot at 0x%x is neither a branch nor a return: 0x%08x" % (address, insn))
    offset = insn & 0xFFFFFF
    if offset & 0x800000:
        offset -= 1 << 24
    target = (address + 8 + 4 * offset) & 0xFFFFFFFF
    if target not in elf.functions:
        raise AssertionError("slot at 0x%x branches to 0x%x, the start of no routine" % (address, target))
    return elf.functions[target]


def read_table(elf):
    base, size = elf.symbols["processor_cache_table"]
    if size != len(ROWS) * ROW_WORDS * 4:
        raise AssertionError("processor_cache_table is %d bytes, expected %d rows" % (size, len(ROWS)))
    rows = []
    for i in range(len(ROWS)):
        at = base + i * ROW_WORDS * 4
        rows.append((elf.word(at), elf.word(at + 4),
                     decode_slot(elf, at + 8), decode_slot(elf, at + 12), decode_slot(elf, at + 16)))
    return rows


def walk(rows, midr):
    for number, (value, mask, *routines) in enumerate(rows, start=1):
        if (midr ^ value) & mask == 0:
            return (number, *routines)
    raise AssertionError("MIDR 0x%08x ran off the end of the table" % midr)


def check_mmu_switch_block(elf):
    start, size = elf.symbols["enable_mmu_common"]
    for at in range(start, start + size, 4):
        insn = elf.word(at)
        if insn & 0x0FFF0FFF == 0x0E010F10:  # mcr p15, 0, rX, c1, c0, 0
            rx = (insn >> 12) & 0xF
            read_back = 0xEE110F10 | rx << 12  # mrc p15, 0, rX, c1, c0, 0
            dependent_return = 0xE04EF020 | rx  # sub pc, lr, rX, lsr #32
            if at % 32:
                return ["the control-register write of enable_mmu_common is at 0x%x, "
                        "not on a 32-byte boundary" % at]
            if elf.word(at + 4) != read_back or elf.word(at + 8) != dependent_return:
                return ["the write of enable_mmu_common is not followed by its read-back "
                        "and the return that depends on it"]
            return []
    return ["enable_mmu_common writes no control register"]


def check(path):
    elf = Elf(path)
    rows = read_table(elf)
    failures = check_mmu_switch_block(elf)
    for number, (got, want) in enumerate(zip(rows, ROWS), start=1):
        if got != want:
            failures.append("row %d is %s, expected %s" % (number, got, want))
    for midr, *want in MIDR_EXAMPLES:
        got = list(walk(rows, midr))
        if got != want:
            failures.append("MIDR 0x%08x selects %s, expected %s" % (midr, got, want))
    if "entry_from_efi_stub_end" in elf.symbols:
        start = elf.symbols["processor_cache_dispatch"][0]
        end = elf.symbols["entry_from_efi_stub_end"][0]
        after_mmu_off = {name for _v, _m, _e, disable, clean in rows for name in (disable, clean) if name}
        after_mmu_off |= {"processor_cache_table", "disable_caches", "clean_caches_range"}
        for name in sorted(after_mmu_off):
            value, size = elf.symbols[name]
            if not (start <= value and value + size <= end):
                failures.append("%s lies outside the stretch the EFI hand-over cleans" % name)
    return failures


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: check_cache_table.py ELF...")
    failed = False
    for path in sys.argv[1:]:
        failures = check(path)
        for failure in failures:
            print("FAIL %s: %s" % (path, failure))
        if not failures:
            print("ok %s: %d rows, %d MIDR examples" % (path, len(ROWS), len(MIDR_EXAMPLES)))
        failed |= bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
