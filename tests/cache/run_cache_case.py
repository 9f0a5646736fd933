#!/usr/bin/env python3
"""Runs one case of cases.txt: the cache test program on a QEMU processor,
then checks its report against what the processor's table row must do."""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cache_rows import (DISABLE_CLEARS, ENABLE_BITS, ROWS, TABLE_ATTRS,  # noqa: E402
                        V7_VMSA_EXTRA, row_for_midr)

PARAMS_MARKER = 0x43414348
TIMEOUT_SECONDS = 30
CP15BEN = 1 << 5


def read_cases(path):
    cases = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            name, machine, cpu, memory, kra, order, run_at = fields[:7]
            expect = {}
            for item in fields[7:]:
                key, _, value = item.partition("=")
                expect[key] = value
            cases[name] = dict(machine=machine, cpu=cpu, memory=memory, kra=kra,
                               order=order, run_at=run_at, expect=expect)
    return cases


def number(text):
    return 0 if text == "-" else int(text, 0)


def patched_program(binary, case):
    """A copy of the program with the case's parameters in its header."""
    data = bytearray(open(binary, "rb").read())
    marker_at = 16
    if struct.unpack_from("<I", data, marker_at)[0] != PARAMS_MARKER:
        raise SystemExit("cache test program: parameter block not found")
    flags = 1 if case["order"] == "deferred" else 0
    struct.pack_into("<III", data, 4, number(case["kra"]), flags, number(case["run_at"]))
    return bytes(data)


def run_qemu(qemu, program, case):
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(program)
        path = f.name
    try:
        command = [qemu, "-M", case["machine"], "-cpu", case["cpu"], "-nographic",
                   "-nic", "none", "-no-reboot", "-semihosting", "-kernel", path]
        if case["memory"] != "-":
            command += ["-m", case["memory"]]
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT,
                                text=True, timeout=TIMEOUT_SECONDS)
        return result.stdout
    finally:
        os.unlink(path)


def parse_report(output):
    if "CACHE-TEST-BEGIN" not in output or "CACHE-TEST-END" not in output:
        raise AssertionError("incomplete report:\n" + output)
    body = output.split("CACHE-TEST-BEGIN", 1)[1].split("CACHE-TEST-END", 1)[0]
    values, table, problems = {}, [], []
    for line in body.split("\n"):
        key, sep, value = line.strip().partition("=")
        if not sep:
            continue
        if key == "tt":
            table.append(value)
        elif key in ("contract_broken", "tt_bad_entry"):
            problems.append(line.strip())
        else:
            values[key] = value
    return values, table, problems


def expected_table(kra, code, attrs):
    """Runs (first-last:attrs) of the flat table as the rule states it."""
    table_base = ((kra - 0x4000) & 0xFFFFFFFF) & ~0x3FFF
    window_start = table_base & ~0x3FFFF
    window_end = window_start + 0x10000000
    entries = []
    for i in range(4096):
        section = i << 20
        entries.append(attrs if window_start <= section | attrs <= window_end else 0xC12)
    code_mb = code >> 20
    for i in (code_mb, code_mb + 1):
        if i < 4096:
            entries[i] = attrs
    runs, first = [], 0
    for i in range(1, 4097):
        if i == 4096 or entries[i] != entries[first]:
            runs.append("0x%08x-0x%08x:0x%08x" % (first << 20, (i - 1) << 20, entries[first]))
            first = i
    return runs


def normalised_runs(text):
    runs = []
    for run in text.split(","):
        span, attrs = run.split(":")
        first, last = span.split("-")
        runs.append("0x%08x-0x%08x:0x%08x" % (int(first, 16), int(last, 16), int(attrs, 16)))
    return runs


def check(case, values, table, problems):
    failures = list(problems)
    expect = case["expect"]
    midr = int(values["midr"], 16)
    row = row_for_midr(midr)
    if "row" in expect and int(expect["row"]) != row:
        failures.append("MIDR 0x%08x selects row %d, the case expects row %s" % (midr, row, expect["row"]))
    _value, _mask, enable, disable, _clean = ROWS[row - 1]
    has_mmu = enable in TABLE_ATTRS and expect.get("mmu") != "no"
    readonly = int(expect.get("readonly", "0"), 0)

    def compare(key, want):
        got = int(values[key], 16)
        if (got ^ want) & ~readonly & 0xFFFFFFFF:
            failures.append("%s = 0x%08x, expected 0x%08x" % (key, got, want))

    before = int(values["sctlr_before"], 16)
    if case["order"] == "deferred":
        # Only the ARMv7 clean does anything to the control register while
        # the caches are pending: it switches the barriers on.
        compare("sctlr_after_pending_clean", before | (CP15BEN if enable == "enable_caches_mmu_v7" else 0))
        before = int(values["sctlr_after_pending_clean"], 16)
    enabled = before
    if enable:
        set_bits, clear_bits = ENABLE_BITS[enable]
        if enable == "enable_caches_mmu_v7" and has_mmu:
            set_bits |= V7_VMSA_EXTRA
        enabled = (before | set_bits) & ~clear_bits
    compare("sctlr_enabled", enabled)
    disabled = int(values["sctlr_enabled"], 16)
    if disable:
        disabled &= ~DISABLE_CLEARS[disable]
    compare("sctlr_disabled", disabled)

    for key in ("contract", "data"):
        if values.get(key) != "ok":
            failures.append("%s=%s" % (key, values.get(key)))

    kra = int(values["kernel_run_address"], 16)
    if has_mmu:
        want = expected_table(kra, int(values["code"], 16), TABLE_ATTRS[enable])
        if "tt" in expect:
            literal = normalised_runs(expect["tt"])
            if literal != want:
                failures.append("case table %s disagrees with the table rule %s" % (literal, want))
            want = literal
        if table != want:
            failures.append("translation table %s, expected %s" % (table, want))
    elif table != ["unwritten"]:
        failures.append("translation table written on a row without an MMU routine: %s" % table)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--program", required=True, help="the cache test program (raw binary)")
    parser.add_argument("--cases", required=True)
    parser.add_argument("--case", required=True)
    args = parser.parse_args()
    case = read_cases(args.cases)[args.case]
    output = run_qemu(args.qemu, patched_program(args.program, case), case)
    try:
        values, table, problems = parse_report(output)
        failures = check(case, values, table, problems)
    except (AssertionError, KeyError) as error:
        failures = ["%s\n%s" % (error, output)]
    if failures:
        print("FAIL %s:\n  %s" % (args.case, "\n  ".join(failures)))
        print(output)
        return 1
    print("ok %s: midr=%s sctlr %s -> %s -> %s" % (
        args.case, values["midr"], values["sctlr_before"], values["sctlr_enabled"], values["sctlr_disabled"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
