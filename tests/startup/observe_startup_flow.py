#!/usr/bin/env python3
"""Observes the start-up flow of a real bench image under QEMU's gdb stub
(through tests/cache/gdb_maintenance_trace.py): every call of
clean_caches_range with its range and the caches_pending bit, every call of
enable_caches and the pass through placement_done_point, up to
jump_to_kernel; the probe kernel then runs on and reports. The calls are
compared with what the image's symbols, its unpacked-size trailer and the
probe's report say they must be. QEMU models no cache, so a clean over the
wrong range, or caches that stay off, show only here.

The cases: a boot-loader start that moves the image (the caches switched on
at once, or only after the move and the clear), the EFI stub's hand-over
made by the bench's stand-in (Supervisor and HYP mode, MMU off and on), and
two placements of the image 8 bytes apart, on either side of the cache
deferral limit."""

import argparse
import os
import shlex
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
sys.path.insert(0, os.path.join(HERE, "..", "cache"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import bench  # noqa: E402
from elf_symbols import ElfFile  # noqa: E402
from observe_maintenance import run_under_gdb  # noqa: E402

KERNEL_OFFSET_IN_RAM = 0x8000
RELOCATION_ROOM = 0x900
HSCTLR_CP15BEN = 1 << 5
# HSCTLR as QEMU's gdb stub names it.
HSCTLR = "SCTLR_EL2"
VIRT_RUN_ADDRESS = 0x40000000 + KERNEL_OFFSET_IN_RAM

# Where the EFI stand-ins (efi_handover_harness.S) expect the image, and the
# kernel's place they hand over.
STAND_IN_IMAGE = 0x41000000
STAND_IN_RUN_ADDRESS = 0x40208000
STAND_IN_OPTIONS = "-device loader,file={image},addr=0x%x,force-raw=on" % STAND_IN_IMAGE

# The deferral cases boot with a tree of the RAM-start tests whose one bank
# starts at 0x50100000: the RAM start is 0x50200000 (rounded up to 2 MiB),
# whatever the image's placement below the bank.
BANK_TREE = 0x40F00000
BANK_TREE_RUN_ADDRESS = 0x50200000 + KERNEL_OFFSET_IN_RAM
BANK_TREE_OPTIONS = ("-m 1G -device loader,file={ram_start.unaligned_bank},addr=0x%x,force-raw=on"
                     % BANK_TREE)
BANK_TREE_SHIM = "shim dest={at} stage=0x70000000 scratch=0x6f000000 r2=0x%x" % BANK_TREE
# Eight bytes: the limit lies on a multiple of 8 above the image base, so the
# first placement puts it exactly at the kernel's run address.
PLACEMENT_ALIGN = 8


def at_deferral_limit(symbols):
    """The highest 8-byte aligned load address whose deferral limit (an
    offset above the image base) is not above the kernel's run address."""
    return (BANK_TREE_RUN_ADDRESS - symbols["cache_deferral_limit"]) & ~(PLACEMENT_ALIGN - 1)


RAM_START_SHIM = "shim dest={at} stage=0x45000000 scratch=0x46000000"
# name: board, cpu, QEMU options, loader, file to boot, the image's load
# address (from its symbols for the deferral cases), the kernel's run
# address, and how the flow goes: "efi" with the MMU on or off at the
# hand-over, or a boot-loader start whose caches go on at once or are
# deferred, with or without moving the image.
CASES = {
    "relocate_deferred": dict(
        board="virt", cpu="cortex-a15", options="", loader=RAM_START_SHIM, boot="image",
        at=0x40000000, run_address=VIRT_RUN_ADDRESS, caches="deferred", moves=True),
    "relocate_at_once": dict(
        board="virt", cpu="cortex-a15", options="", loader=RAM_START_SHIM, boot="image",
        at=VIRT_RUN_ADDRESS, run_address=VIRT_RUN_ADDRESS, caches="at_once", moves=True),
    "handover_svc_mmu_off": dict(
        board="virt", cpu="cortex-a15", options=STAND_IN_OPTIONS, loader="kernel",
        boot="efi-handover-mmu-off", at=STAND_IN_IMAGE, run_address=STAND_IN_RUN_ADDRESS,
        efi_mmu=False),
    "handover_svc_mmu_on": dict(
        board="virt", cpu="cortex-a7", options=STAND_IN_OPTIONS, loader="kernel",
        boot="efi-handover-mmu-on", at=STAND_IN_IMAGE, run_address=STAND_IN_RUN_ADDRESS,
        efi_mmu=True),
    "handover_hyp_mmu_off": dict(
        board="virt,virtualization=on", cpu="cortex-a15", options=STAND_IN_OPTIONS,
        loader="kernel", boot="efi-handover-mmu-off", at=STAND_IN_IMAGE,
        run_address=STAND_IN_RUN_ADDRESS, efi_mmu=False, hyp=True),
    "handover_hyp_mmu_on": dict(
        board="virt,virtualization=on", cpu="cortex-a7", options=STAND_IN_OPTIONS,
        loader="kernel", boot="efi-handover-mmu-on", at=STAND_IN_IMAGE,
        run_address=STAND_IN_RUN_ADDRESS, efi_mmu=True, hyp=True),
    # The running code lies below the kernel's place in both; the limit lies
    # 8 bytes above it in the first, on it in the second.
    "deferral_limit_above_run_address": dict(
        board="virt", cpu="cortex-a15", options=BANK_TREE_OPTIONS, loader=BANK_TREE_SHIM,
        boot="image", at=lambda symbols: at_deferral_limit(symbols) + PLACEMENT_ALIGN,
        run_address=BANK_TREE_RUN_ADDRESS, caches="deferred", moves=False),
    "deferral_limit_at_run_address": dict(
        board="virt", cpu="cortex-a15", options=BANK_TREE_OPTIONS, loader=BANK_TREE_SHIM,
        boot="image", at=at_deferral_limit, run_address=BANK_TREE_RUN_ADDRESS,
        caches="at_once", moves=False),
}

# Hooks by the symbol they sit on.
HOOKS = {"clean_caches_range": "clean", "enable_caches": "enable",
         "placement_done_point": "placed", "entry_from_efi_stub": "entry"}
STOP = "jump_to_kernel"


def unpacked_size(image_path, symbols):
    """The size in the image's trailer (the image is linked at 0, so the
    trailer's symbol is its file offset)."""
    with open(image_path, "rb") as f:
        f.seek(symbols["unpacked_size_trailer"])
        return struct.unpack("<I", f.read(4))[0]


def relocation_destination(case, size):
    """Where the image moves: (kernel end + room) rounded down to 256 bytes."""
    return (case["run_address"] + size + RELOCATION_ROOM) & ~0xFF


def relocation_offset(case, symbols, at, size):
    """How far the image moves, from the re-entry point's 32-byte block; 0
    when it stays."""
    if not case.get("moves"):
        return 0
    return relocation_destination(case, size) - ((at + symbols["reentry_point"]) & ~0x1F)


def expected_calls(case, symbols, at, size, moved_by, tree, tree_size):
    """(hook, arguments...) in the order the flow must make them; a clean is
    (start, end, caches_pending), an enable (caches_pending)."""
    run = case["run_address"]
    calls = []
    if "efi_mmu" in case:
        pending = 0 if case["efi_mmu"] else 1
        calls += [("entry",),
                  ("clean", at + symbols["processor_cache_dispatch"],
                   at + symbols["entry_from_efi_stub_end"], 0),
                  ("clean", tree, tree + tree_size, pending),
                  ("placed",)]
        if pending:
            calls.append(("enable", 0))
    else:
        deferred = case["caches"] == "deferred"
        if not deferred:
            calls.append(("enable", 0))
        if moved_by:
            calls.append(("clean", relocation_destination(case, size),
                          at + symbols["core_stack_top"] + moved_by, 1 if deferred else 0))
        calls.append(("placed",))
        if deferred:
            calls.append(("enable", 0))
    return calls + [("clean", run, run + size, 0), ("stop",)]


def observed_calls(events):
    calls = []
    for name, regs in events:
        if name == "clean":
            calls.append((name, regs["r0"], regs["r1"], regs["r4"] & 1))
        elif name == "enable":
            calls.append((name, regs["r4"] & 1))
        else:
            calls.append((name,))
    return calls


def hsctlr_faults(events):
    """In HYP mode CP15BEN must be on in HSCTLR before the first clean, with
    every other bit as the firmware left it."""
    at_entry = [regs[HSCTLR] for name, regs in events if name == "entry"]
    at_clean = [regs[HSCTLR] for name, regs in events if name == "clean"]
    if not at_entry or not at_clean:
        return ["no HSCTLR seen at the entry and the first clean"]
    if at_clean[0] != at_entry[0] | HSCTLR_CP15BEN:
        return ["HSCTLR at the first clean 0x%08x, expected the entry's 0x%08x with CP15BEN"
                % (at_clean[0], at_entry[0])]
    return []


def report_faults(case, report, size):
    if report is None:
        return ["the probe gave no report"]
    faults = []
    for key, want in (("entry", case["run_address"]), ("bytes.length", size)):
        if bench.as_number(report.get(key)) != want:
            faults.append("report %s=%s, expected 0x%x" % (key, report.get(key), want))
    if report.get("bytes") != "ok":
        faults.append("report bytes=%s" % report.get("bytes"))
    return faults


def show(call):
    return "%s(%s)" % (call[0], ", ".join("0x%x" % v if v > 1 else str(v) for v in call[1:]))


def flow_config(case, symbols, at, moved_by):
    """The tracer's hooks and stops, in the image and in its moved copy."""
    hooks, stops = {}, []
    for offset in sorted({0, moved_by}):
        for symbol, name in HOOKS.items():
            hooks[str(at + offset + symbols[symbol])] = name
        stops.append(at + offset + symbols[STOP])
    registers = ["r0", "r1", "r4"] + ([HSCTLR] if case.get("hyp") else [])
    return {"flow": {"hooks": hooks, "stops": stops, "registers": registers}}


def qemu_command(args, case, at, artifacts):
    """The bench's command line for the case, with the image at its place."""
    os.makedirs(args.work, exist_ok=True)
    tools = argparse.Namespace(qemu=args.qemu, shim=args.shim, artifacts_file=args.artifacts,
                               work=args.work)
    bench_case = bench.Case(args.case, case["board"], case["cpu"], case["options"],
                            case["loader"].format(at="0x%x" % at), case["boot"], "",
                            "observe_startup_flow.py")
    return bench.build_command(bench_case, tools, artifacts, args.work, artifacts[case["boot"]],
                               bench.parse_loader(bench_case))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--gdb", default="gdb-multiarch")
    parser.add_argument("--artifacts", required=True, help="the bench's artifacts file")
    parser.add_argument("--shim", required=True, help="the bench's placement shim")
    parser.add_argument("--work", required=True, help="folder for the run's files")
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    args = parser.parse_args()
    case = CASES[args.case]
    artifacts = bench.read_artifacts(args.artifacts)
    image_path = artifacts["image"]
    symbols = ElfFile(image_path + ".elf").symbol_values()
    at = case["at"](symbols) if callable(case["at"]) else case["at"]
    size = unpacked_size(image_path, symbols)
    moved_by = relocation_offset(case, symbols, at, size)

    config = flow_config(case, symbols, at, moved_by)

    command = qemu_command(args, case, at, artifacts)
    events, console = run_under_gdb(command, args.gdb, config, "%s: no kernel entry" % args.case)
    report = bench.parse_report(console)

    got = observed_calls(events)
    tree = bench.as_number((report or {}).get("r2")) or 0
    tree_size = bench.as_number((report or {}).get("dtb.totalsize")) or 0
    want = expected_calls(case, symbols, at, size, moved_by, tree, tree_size)
    faults = report_faults(case, report, size)
    if got != want:
        faults.append("calls\n  got  %s\n  want %s" % (" ".join(map(show, got)),
                                                        " ".join(map(show, want))))
    if case.get("hyp"):
        faults += hsctlr_faults(events)
    print("case %s: image at 0x%x, %s" % (args.case, at, shlex.join(command)))
    for fault in faults:
        print("FAIL " + fault)
    if faults:
        print("console:\n" + console)
        return 1
    print("ok: " + " ".join(map(show, got)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
