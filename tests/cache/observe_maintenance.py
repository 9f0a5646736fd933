#!/usr/bin/env python3
"""Observes the cleaning routines' work for real: the cache test program
runs in QEMU under its gdb stub, and gdb_maintenance_trace.py records every
coprocessor-15 maintenance operation (and every read of the read-to-evict
clean) with its operand, while forcing the identification registers to the
values a case needs. Checks the by-address clean's line walk, the
read-to-evict lengths, the whole-cache cleaning routines with the caches on
and while they are pending, the table builder running in the top megabyte,
the enabling routines' register writes and maintenance, and the disabling
routines' maintenance."""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_cache_table import Elf  # noqa: E402

TIMEOUT_SECONDS = 60

# Coprocessor-15 operations by (CRn, CRm, opcode 2).
WRITES = {
    (1, 0, 0): "write_sctlr",
    (2, 0, 0): "write_ttbr0",
    (2, 0, 2): "write_ttbcr",
    (3, 0, 0): "write_dacr",
    (8, 7, 0): "tlb_invalidate_all",
    (7, 0, 0): "ucache_invalidate_all",
    (7, 5, 0): "icache_invalidate_all",
    (7, 5, 4): "isb_cp15",
    (7, 6, 0): "dcache_invalidate_all",
    (7, 10, 4): "drain_write_buffer",
    (7, 14, 0): "dcache_clean_inv_all",
    (7, 14, 1): "dcache_clean_inv_line",
    (7, 14, 2): "dcache_clean_inv_index",
    (7, 15, 0): "ucache_clean_inv_all",
    (7, 7, 0): "idcache_invalidate_all",
    (7, 5, 6): "bpred_invalidate_all",
    (2, 0, 1): "mpu_write_instr_cacheable",
    (5, 0, 0): "mpu_write_data_access",
    (5, 0, 1): "mpu_write_instr_access",
    (6, 7, 0): "mpu_write_data_region7",
    (6, 7, 1): "mpu_write_instr_region7",
}
# On a protection unit these encodings are the data cacheable and bufferable
# bits.
MPU_WRITE_DATA_CACHEABLE = WRITES[(2, 0, 0)]
MPU_WRITE_DATA_BUFFERABLE = WRITES[(3, 0, 0)]
# Operations whose operand should be zero: its value is not compared.
SBZ_OPERATIONS = {"drain_write_buffer", "icache_invalidate_all", "isb_cp15", "dcache_invalidate_all",
                  "dcache_clean_inv_all", "ucache_invalidate_all", "ucache_clean_inv_all",
                  "idcache_invalidate_all", "bpred_invalidate_all", "tlb_invalidate_all"}
# A register read more than once in a routine is named "sctlr", "sctlr#1", ...
READS = {(0, 0, 1): "ctr", (0, 1, 4): "id_mmfr0", (0, 1, 5): "id_mmfr1", (1, 0, 0): "sctlr",
         (2, 0, 2): "ttbcr"}
# ADR (add/sub rd, pc, #imm): the routine taking its own running address.
OWN_ADDRESS = "own_address"

CP15BEN = 1 << 5
DMINLINE_MASK = 0xF << 16
V7_TAIL = [("drain_write_buffer", 0), ("icache_invalidate_all", 0),
           ("drain_write_buffer", 0), ("isb_cp15", 0)]
EVICT_TAIL = [("icache_invalidate_all", 0), ("dcache_invalidate_all", 0),
              ("drain_write_buffer", 0)]


def lines(first, last, size):
    return [("dcache_clean_inv_line", a) for a in range(first, last + 1, size)]


def line_size(log2_words):
    return {"ctr": {"and": ~DMINLINE_MASK & 0xFFFFFFFF, "or": log2_words << 16}}


# name, registers, forced reads, expected operations. r4 is the test
# program's kernel_run_address (caches on); "pending" sets its bit 0.
LINE_WALK = [
    ("start = end inside a line: that line", dict(r0=0x1010, r1=0x1010), line_size(4),
     lines(0x1000, 0x1000, 64) + V7_TAIL),
    ("start = end on a line boundary: nothing", dict(r0=0x1000, r1=0x1000), line_size(4), V7_TAIL),
    ("one byte into the next line", dict(r0=0x1000, r1=0x1041), line_size(4),
     lines(0x1000, 0x1040, 64) + V7_TAIL),
    ("32-byte lines", dict(r0=0x1000, r1=0x1041), line_size(3),
     lines(0x1000, 0x1040, 32) + V7_TAIL),
    ("across 0x80000000", dict(r0=0x7FFFF000, r1=0x80001000), line_size(4),
     lines(0x7FFFF000, 0x80000FC0, 64) + V7_TAIL),
    ("ending at 0x80000000", dict(r0=0x7FFFF000, r1=0x80000000), line_size(4),
     lines(0x7FFFF000, 0x7FFFFFC0, 64) + V7_TAIL),
    ("up to the top of the address space", dict(r0=0xFFFFFF00, r1=0x00000000), line_size(4),
     lines(0xFFFFFF00, 0xFFFFFFC0, 64) + V7_TAIL),
    ("whole-cache operation offered: the range is not used", dict(r0=0x1000, r1=0x2000),
     {"id_mmfr1": {"or": 0x10000}}, [("dcache_clean_inv_all", 0)] + V7_TAIL),
    ("caches pending: barriers and instruction cache only", dict(r0=0x1000, r1=0x2000, pending=1),
     line_size(4), V7_TAIL),
    ("caches pending with CP15BEN clear: it is set first", dict(r0=0x1000, r1=0x2000, pending=1),
     {"sctlr": {"and": ~CP15BEN & 0xFFFFFFFF}}, [("write_sctlr", ("set", CP15BEN))] + V7_TAIL),
]


def evict_reads(base, count, stride):
    return [("read", base + k * stride) for k in range(count)] + EVICT_TAIL


def evict_cases(base):
    return [
        ("caches pending: no reads, no maintenance", dict(pending=1), {}, []),
        ("no cache type register (CTR reads as MIDR): 64 KB in 32-byte steps", {},
         {"ctr": {"copy": "r9"}}, evict_reads(base, 2048, 32)),
        ("32 KB cache, 32-byte lines", {}, {"ctr": {"value": (5 << 18) | (2 << 12)}},
         evict_reads(base, 1024, 32)),
        ("48 KB cache (multiplier bit), 32-byte lines", {},
         {"ctr": {"value": (5 << 18) | (1 << 14) | (2 << 12)}}, evict_reads(base, 1536, 32)),
    ]


# The cleaning routines that act on the whole cache, each reached by the
# test program's clean on a processor of its row. While the caches are
# pending only the ARMv6 routine does anything: its instruction-cache
# invalidation and barrier.
ICACHE_THEN_DRAIN = [("icache_invalidate_all", 0), ("drain_write_buffer", 0)]
MPU_SPLIT_ENTRIES = [("dcache_clean_inv_index", (index << 26) | (segment << 5))
                     for segment in range(7, -1, -1) for index in range(63, -1, -1)]
PENDING_NOTHING = ("caches pending: nothing", dict(pending=1), {}, [])
WHOLE_CACHE = {
    "clean_mpu_split": [
        ("every entry, segments 7 to 0, indices 63 to 0", {}, {}, MPU_SPLIT_ENTRIES + ICACHE_THEN_DRAIN),
        PENDING_NOTHING],
    "clean_mpu_unified": [
        ("the unified cache invalidated", {}, {}, [("ucache_invalidate_all", 0)]),
        PENDING_NOTHING],
    "clean_test_loop": [
        ("tested clean, then instruction cache and write buffer", {}, {}, ICACHE_THEN_DRAIN),
        PENDING_NOTHING],
    "clean_single_op": [
        ("whole data cache in one operation", {}, {}, [("dcache_clean_inv_all", 0)] + ICACHE_THEN_DRAIN),
        PENDING_NOTHING],
    "clean_mmu_v6": [
        ("data, instruction and unified cache", {}, {},
         [("dcache_clean_inv_all", 0), ("icache_invalidate_all", 0),
          ("ucache_clean_inv_all", 0), ("drain_write_buffer", 0)]),
        ("caches pending: instruction cache and barrier only", dict(pending=1), {}, ICACHE_THEN_DRAIN)],
}

# The table builder as the test program's first enable_caches reaches it on
# virt: kernel_run_address 0x40008000, so the table is at 0x40004000 and the
# window at 0x40000000. Running in the top megabyte, the entry after the
# running code's would lie past the table's end: nothing is written there,
# and entry 0 keeps the value the window rule gives it.
TABLE = 0x40004000
TABLE_END = TABLE + 0x4000
MARK = 0xA5A5A5A5
TOP_MEGABYTE = [
    ("running code in the top megabyte", dict(r0=0x0E), {OWN_ADDRESS: {"value": 0xFFF00040}}, [],
     {"write": {TABLE_END: MARK},
      "read": {TABLE: 0x00000C12, TABLE + 4 * 4095: 0xFFF00C0E, TABLE_END: MARK}}),
]

# The ARMv7 enabling routine as the test program's enable_caches reaches it
# on virt (SCTLR 0x00C50078 at reset). Without a virtual memory system only
# the cache bits change and no MMU register is written; with CP15BEN already
# set the control register is written once. The first run leaves the caches
# on and the MMU off, the state the second starts from.
SCTLR_CACHES_ON = 0x00C5507C
ENABLE_V7 = [
    ("no virtual memory system, CP15BEN clear", {},
     {"sctlr": {"and": ~CP15BEN & 0xFFFFFFFF}, "id_mmfr0": {"and": ~0xF & 0xFFFFFFFF}},
     [("write_sctlr", ("set", CP15BEN)), ("drain_write_buffer", 0), ("isb_cp15", 0),
      ("write_sctlr", SCTLR_CACHES_ON), ("isb_cp15", 0)]),
    ("virtual memory system, CP15BEN set", {}, {},
     [("drain_write_buffer", 0), ("tlb_invalidate_all", 0), ("write_ttbr0", TABLE),
      ("write_dacr", 0xFFFFFFFD), ("write_ttbcr", 0), ("isb_cp15", 0),
      ("write_sctlr", SCTLR_CACHES_ON | 1), ("isb_cp15", 0)]),
]

# The MMU enabling routines up to ARMv6, as the test program's enable_caches
# reaches them (kernel_run_address = the RAM megabyte + 0x8000, so the
# table lies at + 0x4000): the TLBs invalidated before and after the MMU is
# switched on, on row 13 after the caches are invalidated.
def mmu_v4_switch_on(table, control_bits):
    return [("drain_write_buffer", 0), ("tlb_invalidate_all", 0), ("write_ttbr0", table),
            ("write_dacr", 0xFFFFFFFF), ("write_sctlr", ("set", control_bits)),
            ("tlb_invalidate_all", 0)]


ENABLE_MMU_V4 = {
    "enable_mmu_v4": [
        ("control bits 0x503D", {}, {}, mmu_v4_switch_on(0x4000, 0x503D))],
    "enable_mmu_v4_invalidating": [
        ("caches invalidated first, control bits 0x100D", {}, {},
         [("idcache_invalidate_all", 0)] + mmu_v4_switch_on(0x4000, 0x100D))],
    "enable_mmu_v6": [
        ("unaligned access on at once, then as up to ARMv6", {}, {},
         [("write_sctlr", ("set", 1 << 22))] + mmu_v4_switch_on(0x80004000, 0x40503D))],
}

# The protection-unit enabling routines: region 7 over 4 GB, cacheable,
# bufferable and fully accessible, with the caches invalidated around the
# control-register write. A ("set", bits) or ("clear", bits) value checks
# only those bits of what is written.
ENABLE_MPU = {
    "enable_mpu_split": [
        ("separate instruction and data settings", {}, {},
         [("mpu_write_data_region7", 0x3F), ("mpu_write_instr_region7", 0x3F),
          (MPU_WRITE_DATA_CACHEABLE, 0x80), ("mpu_write_instr_cacheable", 0x80),
          (MPU_WRITE_DATA_BUFFERABLE, 0x80),
          ("mpu_write_instr_access", 0xC000), ("mpu_write_data_access", 0xC000),
          ("drain_write_buffer", 0), ("icache_invalidate_all", 0), ("dcache_invalidate_all", 0),
          ("write_sctlr", ("set", 0x102D)),
          ("icache_invalidate_all", 0), ("dcache_invalidate_all", 0)])],
    "enable_mpu_unified": [
        ("one set of settings", {}, {},
         [("mpu_write_data_region7", 0x3F), (MPU_WRITE_DATA_CACHEABLE, 0x80),
          (MPU_WRITE_DATA_BUFFERABLE, 0x80), ("mpu_write_data_access", 0xC000),
          ("ucache_invalidate_all", 0), ("write_sctlr", ("set", 0x0D)), ("ucache_invalidate_all", 0)])],
}

# The disabling routines: the control bits of the row cleared, then the
# maintenance in the row's order.
V7_SWITCH_OFF_NO_TLB = [("write_sctlr", ("clear", 0x05)), ("bpred_invalidate_all", 0),
                        ("drain_write_buffer", 0), ("isb_cp15", 0)]
V7_SWITCH_OFF = V7_SWITCH_OFF_NO_TLB[:1] + [("tlb_invalidate_all", 0)] + V7_SWITCH_OFF_NO_TLB[1:]
DISABLE = {
    "disable_mpu_split": [
        ("protection unit, separate caches", {}, {},
         [("write_sctlr", ("clear", 0x0D)), ("drain_write_buffer", 0),
          ("dcache_invalidate_all", 0), ("icache_invalidate_all", 0)])],
    "disable_mpu_unified": [
        ("protection unit, unified cache", {}, {},
         [("write_sctlr", ("clear", 0x0D)), ("ucache_invalidate_all", 0)])],
    "disable_mmu_v4": [
        ("MMU up to ARMv6", {}, {},
         [("write_sctlr", ("clear", 0x0D)), ("idcache_invalidate_all", 0), ("tlb_invalidate_all", 0)])],
    "disable_mmu_v7": [
        ("ARMv7: the write buffer bit stays", {}, {}, V7_SWITCH_OFF),
        ("ARMv7 without a virtual memory system: no TLB operation", {},
         {"id_mmfr0": {"and": ~0xF & 0xFFFFFFFF}}, V7_SWITCH_OFF_NO_TLB)],
    # A protection-unit processor of the ARMv7 row as it is (ID_MMFR0 bits
    # 3:0 read 0): the TLB operations would be unallocated encodings there.
    "disable_mmu_v7_cortex_r5": [
        ("no TLB operation", {}, {}, V7_SWITCH_OFF_NO_TLB)],
}

# Processors the cases run on: QEMU machine, cpu, load address. QEMU lets a
# processor report another MIDR, which selects the row of that MIDR.
PROCESSORS = {
    "cortex-a15": ("virt", "cortex-a15", 0x40010000),
    "pxa255": ("integratorcp", "pxa255", 0x00010000),
    "arm946": ("integratorcp", "arm946", 0x00010000),
    "arm946 as row 4": ("integratorcp", "arm946,midr=0x41007400", 0x00010000),
    "arm926": ("versatilepb", "arm926", 0x00010000),
    "sa1110 as row 13": ("integratorcp", "sa1110,midr=0x66055261", 0x00010000),
    "arm1136": ("kzm", "arm1136", 0x80010000),
    "cortex-r5": ("integratorcp", "cortex-r5", 0x00010000),
}
# case -> processor, routine entered, routines it runs on in (traced too)
TARGETS = {
    "line_walk": ("cortex-a15", "clean_caches_mmu_v7_range"),
    "read_evict": ("pxa255", "clean_caches_read_evict"),
    "table_top_megabyte": ("cortex-a15", "build_section_translation_table"),
    "enable_v7": ("cortex-a15", "enable_caches_mmu_v7"),
    "enable_mmu_v4": ("arm926", "enable_caches_mmu_v4", "enable_caches_mmu_v4_invalidating",
                      "enable_mmu_common"),
    "enable_mmu_v4_invalidating": ("sa1110 as row 13", "enable_caches_mmu_v4_invalidating",
                                   "enable_mmu_common"),
    "enable_mmu_v6": ("arm1136", "enable_caches_mmu_v6", "enable_caches_mmu_v4",
                      "enable_caches_mmu_v4_invalidating", "enable_mmu_common"),
    "clean_mpu_split": ("arm946", "clean_caches_mpu_split"),
    "clean_mpu_unified": ("arm946 as row 4", "clean_caches_mpu_unified"),
    "clean_test_loop": ("arm926", "clean_caches_test_loop"),
    "clean_single_op": ("sa1110 as row 13", "clean_caches_single_op"),
    "clean_mmu_v6": ("arm1136", "clean_caches_mmu_v6"),
    "enable_mpu_split": ("arm946", "enable_caches_mpu_split"),
    "enable_mpu_unified": ("arm946 as row 4", "enable_caches_mpu_unified"),
    "disable_mpu_split": ("arm946", "disable_caches_mpu_split"),
    "disable_mpu_unified": ("arm946 as row 4", "disable_caches_mpu_unified"),
    "disable_mmu_v4": ("arm926", "disable_caches_mmu_v4"),
    "disable_mmu_v7": ("cortex-a15", "disable_caches_mmu_v7"),
    "disable_mmu_v7_cortex_r5": ("cortex-r5", "disable_caches_mmu_v7"),
}


def decode_routines(elf, routines):
    """Trace points and forced-read points of a routine and of the routines
    it runs on in, by address."""
    trace, reads = {}, {}
    addresses = [at for routine in routines
                 for start, size in [elf.symbols[routine]] for at in range(start, start + size, 4)]
    for at in addresses:
        insn = elf.word(at)
        key = ((insn >> 16) & 0xF, insn & 0xF, (insn >> 5) & 7)
        rt = "r%d" % ((insn >> 12) & 0xF)
        if insn & 0x0F000F10 == 0x0E000F10 and (insn >> 21) & 7 == 0:  # MCR/MRC p15, 0
            if insn & (1 << 20):
                if key in READS:
                    name = READS[key]
                    seen = sum(1 for r in reads if r.split("#")[0] == name)
                    reads[name + ("#%d" % seen if seen else "")] = (at + 4, rt)
            else:
                trace[at] = (WRITES.get(key, "cp15_%d_%d_%d" % key), rt)
        elif insn & 0x0F700000 == 0x06100000:  # LDR, register offset, post-indexed
            trace[at] = ("read", "r%d" % ((insn >> 16) & 0xF))
        elif insn & 0x0FBF0000 == 0x028F0000 or insn & 0x0FFF0000 == 0x024F0000:  # ADR
            reads[OWN_ADDRESS] = (at + 4, rt)
    return trace, reads


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_under_gdb(qemu_command, gdb_program, config, failure):
    """Starts QEMU (qemu_command, stopped at its first instruction, with its
    gdb stub on a free port) and gdb_maintenance_trace.py with config.
    Returns what the script recorded and QEMU's console output; QEMU is given
    the time left to end by itself once gdb is done. failure is the message
    for a session that does not end in time."""
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        config_path = os.path.join(tmp, "config.json")
        result_path = os.path.join(tmp, "result.json")
        console_path = os.path.join(tmp, "console.log")
        json.dump(dict(config, port=port), open(config_path, "w"))
        started = time.monotonic()
        with open(console_path, "wb") as console:
            qemu = subprocess.Popen(qemu_command + ["-gdb", "tcp:127.0.0.1:%d" % port, "-S"],
                                    stdin=subprocess.DEVNULL, stdout=console,
                                    stderr=subprocess.STDOUT)
        try:
            env = dict(os.environ, CACHE_TRACE_CONFIG=config_path, CACHE_TRACE_RESULT=result_path)
            try:
                gdb = subprocess.run([gdb_program, "-nx", "-batch", "-x",
                                      os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                   "gdb_maintenance_trace.py")],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                raise SystemExit("FAIL %s within %d s" % (failure, TIMEOUT_SECONDS))
            if gdb.returncode != 0 or not os.path.exists(result_path):
                raise SystemExit("gdb session failed:\n" + gdb.stdout)
            try:
                qemu.wait(max(1, TIMEOUT_SECONDS - (time.monotonic() - started)))
            except subprocess.TimeoutExpired:
                pass
            return json.load(open(result_path)), open(console_path, "rb").read().decode("latin-1")
        finally:
            qemu.kill()
            qemu.wait()


def run_traces(args, machine, cpu, base, routines, cases, elf):
    trace, reads = decode_routines(elf, routines)
    runs = []
    for _name, regs, forced, _want, *memory in cases:
        regs = dict(regs)
        pending = regs.pop("pending", 0)
        run = {"regs": regs, "overrides": {}, "pending": pending}
        if memory:
            run["write"] = {str(a): v for a, v in memory[0]["write"].items()}
            run["read"] = [str(a) for a in memory[0]["read"]]
        for read, rule in forced.items():
            address, register = reads[read]
            run["overrides"][str(base + address)] = dict(rule, reg=register)
        runs.append(run)
    config = {
        "entry": base + elf.symbols[routines[0]][0],
        "trace": {str(base + a): list(v) for a, v in trace.items()},
        "override_points": [base + a for a, _r in reads.values()],
        "runs": runs,
    }
    qemu = [args.qemu, "-M", machine, "-cpu", cpu, "-display", "none", "-serial", "none",
            "-monitor", "none", "-nic", "none", "-no-reboot", "-semihosting",
            "-kernel", args.program]
    return run_under_gdb(qemu, args.gdb, config, "%s: the routine did not return" % routines[0])[0]


def matches(got, want):
    if len(got) != len(want):
        return False
    for (gname, gvalue), (wname, wvalue) in zip(got, want):
        if gname != wname:
            return False
        if isinstance(wvalue, tuple):
            rule, bits = wvalue
            if gvalue & bits != (bits if rule == "set" else 0):
                return False
        elif wname not in SBZ_OPERATIONS and gvalue != wvalue:
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--gdb", default="gdb-multiarch")
    parser.add_argument("--program", required=True, help="the cache test program (raw binary)")
    parser.add_argument("--elf", required=True, help="its ELF file")
    parser.add_argument("--case", required=True, choices=sorted(TARGETS))
    args = parser.parse_args()
    elf = Elf(args.elf)
    processor, *routines = TARGETS[args.case]
    machine, cpu, base = PROCESSORS[processor]
    routine_start = base + elf.symbols[routines[0]][0]
    cases = dict(WHOLE_CACHE, **ENABLE_MMU_V4, **ENABLE_MPU, **DISABLE, line_walk=LINE_WALK,
                 table_top_megabyte=TOP_MEGABYTE, enable_v7=ENABLE_V7).get(args.case) \
        or evict_cases(routine_start & ~0x3F)
    results = run_traces(args, machine, cpu, base, routines, cases, elf)
    failed = 0
    for (name, _regs, _forced, want, *memory), result in zip(cases, results):
        got = [tuple(step) for step in result["trace"]]
        if not matches(got, want):
            failed += 1
            print("FAIL %s:\n  got  %s\n  want %s" % (name, summarise(got), summarise(want)))
            continue
        wrong = ["0x%08x: 0x%08x, expected 0x%08x" % (a, result["memory"][str(a)], v)
                 for a, v in (memory[0]["read"].items() if memory else [])
                 if result["memory"][str(a)] != v]
        if wrong:
            failed += 1
            print("FAIL %s: memory %s" % (name, "; ".join(wrong)))
        else:
            print("ok %s: %d operations" % (name, len(got)))
    return 1 if failed else 0


def summarise(steps):
    def shown(value):
        return "(%s 0x%x)" % value if isinstance(value, tuple) else hex(value)
    text = ", ".join("%s %s" % (n, shown(v)) for n, v in steps[:6])
    return text + (" ... (%d in all)" % len(steps) if len(steps) > 6 else "")


if __name__ == "__main__":
    sys.exit(main())
