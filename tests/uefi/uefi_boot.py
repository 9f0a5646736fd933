#!/usr/bin/env python3
"""Boots the boot image on QEMU's virt board under the UEFI firmware and
checks the console and the probe kernel's report: what the emulator bench's
case tables cannot say (text that must not be on the console, a start from
a FAT disk through the firmware's boot manager).

The image comes either through -kernel (the firmware runs it with --append
as its load options) or, with --disk, as \\EFI\\BOOT\\BOOTARM.EFI on a FAT
disk image made with mtools, which the firmware's boot manager finds and
starts by itself.

Checks:
  --expect key=value   the report has key with this value (numbers compare
                       as numbers; key=value/mask compares value AND mask)
  --has TEXT           the console holds TEXT
  --lacks TEXT         the console does not hold TEXT

Every run has -nographic -nic none -no-reboot -semihosting, stdin from
/dev/null and a timeout. Exits 0 when every check holds, 1 otherwise, 2 on
bad arguments.
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import time

# The probe's report is read, and values compared, as the bench does it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from bench import compare, parse_report  # noqa: E402

FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
# 32 MiB of FAT: 32 tracks of 64 heads of 32 sectors.
DISK_GEOMETRY = ["-t", "32", "-h", "64", "-s", "32"]
DISK_BYTES = 32 * 64 * 32 * 512


def read_artifact(artifacts, name):
    with open(artifacts) as f:
        for line in f:
            key, _, path = line.strip().partition("=")
            if key == name:
                return path
    raise SystemExit("uefi_boot: no artifact %r in %s" % (name, artifacts))


def make_disk(args, image, work):
    disk = os.path.join(work, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(DISK_BYTES)
    subprocess.run([args.mformat, "-i", disk] + DISK_GEOMETRY + ["::"], check=True)
    subprocess.run([args.mmd, "-i", disk, "::/EFI", "::/EFI/BOOT"], check=True)
    subprocess.run([args.mcopy, "-i", disk, image, "::/EFI/BOOT/BOOTARM.EFI"], check=True)
    return disk


def run_qemu(command, timeout):
    """The console text and how the run ended (the probe ends QEMU itself)."""
    started = time.monotonic()
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        output = done.stdout + done.stderr
        ended = "exit status %d after %.1f s" % (done.returncode, time.monotonic() - started)
    except subprocess.TimeoutExpired as expired:
        output = (expired.stdout or b"") + (expired.stderr or b"")
        ended = "timeout after %g s" % timeout
    return output.decode("latin-1"), ended


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--artifacts", help="file of name=path lines (the bench's)")
    parser.add_argument("--image", default="image", help="artifact name of the boot image")
    parser.add_argument("--image-file", help="the boot image by its path, instead of an artifact")
    parser.add_argument("--show", action="store_true", help="print the console also when all is well")
    parser.add_argument("--work", required=True, help="folder for this run's files")
    parser.add_argument("--cpu", default="cortex-a15")
    parser.add_argument("--append", help="load options given through -kernel")
    parser.add_argument("--disk", action="store_true", help="boot from a FAT disk instead of -kernel")
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("--has", action="append", default=[])
    parser.add_argument("--lacks", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--mformat", default="mformat")
    parser.add_argument("--mmd", default="mmd")
    parser.add_argument("--mcopy", default="mcopy")
    args = parser.parse_args()
    if args.disk and args.append is not None:
        parser.error("--append goes with -kernel only")
    if not args.image_file and not args.artifacts:
        parser.error("--artifacts or --image-file is needed")

    image = args.image_file or read_artifact(args.artifacts, args.image)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    variables = os.path.join(args.work, "vars.fd")
    shutil.copyfile(FIRMWARE_VARS, variables)

    command = [args.qemu, "-M", "virt", "-cpu", args.cpu, "-nographic", "-nic", "none", "-no-reboot",
               "-semihosting",
               "-drive", "if=pflash,format=raw,readonly=on,file=" + FIRMWARE_CODE,
               "-drive", "if=pflash,format=raw,file=" + variables]
    if args.disk:
        disk = make_disk(args, image, args.work)
        command += ["-drive", "if=none,format=raw,id=disk,file=" + disk,
                    "-device", "virtio-blk-device,drive=disk"]
    else:
        command += ["-kernel", image]
        if args.append is not None:
            command += ["-append", args.append]

    console, ended = run_qemu(command, args.timeout)
    with open(os.path.join(args.work, "console.log"), "w") as f:
        f.write(console)

    failures = []
    report = parse_report(console)
    if report is None:
        failures.append("no probe report (PROBE-BEGIN ... PROBE-END)")
        report = {}
    for token in args.expect:
        key, sep, expected = token.partition("=")
        if not sep:
            parser.error("--expect %r is no key=value" % token)
        if not compare(expected, report.get(key)):
            failures.append("%s: expected %s, got %s" % (key, expected, report.get(key, "(absent)")))
    for text in args.has:
        if text not in console:
            failures.append("console lacks %r" % text)
    for text in args.lacks:
        if text in console:
            failures.append("console holds %r" % text)

    print("command: %s" % shlex.join(command))
    print("ended: %s" % ended)
    if failures:
        print("console:")
        for line in console.splitlines():
            print("  | " + line)
        print("FAILED:")
        for failure in failures:
            print("  " + failure)
        return 1
    if args.show:
        print("console:")
        for line in console.splitlines():
            print("  | " + line)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
