#!/usr/bin/env python3
"""The emulator bench: boots one case of the case tables under QEMU and
checks the probe kernel's report (or the boot image's halt message).

Case tables are files named *.cases (tests/*/*.cases). Each line is one case,
seven fields separated by '|':

    name | board | cpu | QEMU options | loader | image | expectations

  board       the -M value (properties included: virt,virtualization=on)
  cpu         the -cpu value, or '-' for the board's own
  options     more QEMU options, split like a shell line ('-' for none);
              {artifacts}, {work} and {name} are replaced by the artifacts'
              folder, the case's work folder and an artifact's path;
              {seedless-dtb} by the board's own device tree without its
              random seeds (made at test time, so that its CRC is stable);
              {copy:PATH} by a fresh copy of PATH in the work folder (for
              files QEMU writes, such as a firmware's variable store)
  loader      kernel                    QEMU's loader: -kernel IMAGE
              generic addr=A            QEMU's generic loader loads the image
                                        at A and starts it there (r1 = r2 = 0)
              shim dest=A stage=S scratch=T [r0=V] [r2=B] [cpsr=C] [user uart=U [vbar]]
                                        the placement shim (-kernel, so r1/r2
                                        are QEMU's) moves the image from the
                                        stage S to A and enters it with r0 =
                                        V (default 0xa5a5a5a5), r2 = B (boot
                                        data that a generic loader of the
                                        options put in place) and CPSR bits
                                        15..0 = C; 'user' starts it in User
                                        mode with a stand-in for the debug
                                        monitor's SVC services (vectors at 0,
                                        or through VBAR with 'vbar'), writing
                                        to the UART data register U, without
                                        QEMU's semihosting
  image       an artifact name (artifacts file: name=path lines), or
              stream:KIND, the test variant of the image (semihosting
              console) built at test time around a stream made from the
              small probe with xz: not-xz (the probe as it is), crc64, x86
              (the x86 filter), dict40 (dictionary byte 40), truncated,
              flipped (one bit flipped inside the block), lzma2-only (no
              branch filter), check-none
  expectations  tokens, split like a shell line:
              key=value      the report has key with this value (numbers
                             compare as numbers)
              key=value/mask the number, ANDed with mask, equals value
              key=$dumpdtb   the CRC-32 of the device tree QEMU builds for
                             this command line (QEMU's dumpdtb)
              key=$direct    the value the small probe reports when QEMU's
                             loader boots it directly on the same board with
                             the same options: what QEMU handed over
              !key           the report has no such key
              console~=text  the console holds this text (\\n, \\r and the
                             other backslash escapes are read)
              console!~=text the console does not hold this text
              halt=message   the boot image halts with this fatal message,
                             and no kernel is entered
              %timeout=S     seconds before the run is stopped (default 30)
              @group         the expectations of a 'set' line

Lines starting with '#' are comments. 'set GROUP tokens...' defines a group
of expectations for '@GROUP'; groups are shared by all tables.

Every run has -nographic -nic none -no-reboot (and -semihosting, except for a
start in User mode), stdin from /dev/null and a timeout.
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import threading
import time
import zlib

DEFAULT_TIMEOUT = 30
# After a halt message, the run goes on this long to show that nothing
# enters the kernel afterwards.
HALT_GRACE_SECONDS = 1.0
# After PROBE-END, the probe ends QEMU itself; a run without semihosting
# (User-mode start) is stopped after this long.
END_GRACE_SECONDS = 2.0
HALT_SUFFIX = "\n\n -- System halted"

SHIM_MAGIC = b"SHIM"
SHIM_FIELDS = ("source", "destination", "length", "r0", "flags", "uart", "scratch", "cpsr", "r2")
SHIM_FLAG_ANGEL = 1
SHIM_FLAG_VBAR = 2
SHIM_FLAG_CPSR = 4
SHIM_FLAG_R2 = 8
USER_MODE = 0x10
SHIM_DEFAULT_R0 = 0xA5A5A5A5


class CaseError(Exception):
    """A case table or a case that cannot be run as written."""


class NotBuilt(Exception):
    """A file the case boots is not made by this build."""


# Exit status of a case skipped for a file this build does not make.
SKIPPED = 77


class Case:
    def __init__(self, name, board, cpu, options, loader, image, expectations, where):
        self.name = name
        self.board = board
        self.cpu = cpu
        self.options = options
        self.loader = loader
        self.image = image
        self.expectations = expectations
        self.where = where


def read_tables(paths):
    """Returns ({name: Case}, {group: tokens}, [errors]); a line with an
    error is left out and named in the errors."""
    cases = {}
    groups = {}
    errors = []
    for path in paths:
        with open(path) as f:
            for number, raw in enumerate(f, 1):
                where = "%s:%d" % (path, number)
                try:
                    read_line(raw.strip(), where, cases, groups)
                except CaseError as error:
                    errors.append(str(error))
                except ValueError as error:  # from shlex: unpaired quotes
                    errors.append("%s: %s" % (where, error))
    return cases, groups, errors


def read_line(line, where, cases, groups):
    if not line or line.startswith("#"):
        return
    if line.startswith("set "):
        words = shlex.split(line)
        if len(words) < 2:
            raise CaseError("%s: 'set' needs a group name" % where)
        groups[words[1]] = words[2:]
        return
    fields = [field.strip() for field in line.split("|")]
    if len(fields) != 7:
        raise CaseError("%s: %d fields, a case has 7" % (where, len(fields)))
    name = fields[0]
    if not re.fullmatch(r"[A-Za-z0-9_.+-]+", name):
        raise CaseError("%s: bad case name %r" % (where, name))
    if name in cases:
        raise CaseError("%s: case %s already defined at %s" % (where, name, cases[name].where))
    if fields[1] == "-" or fields[5] == "-":
        raise CaseError("%s: a case needs a board and an image" % where)
    fields = [None if field == "-" else field for field in fields]
    shlex.split(fields[6] or "")  # quotes must pair
    cases[name] = Case(name, fields[1], fields[2], fields[3] or "", fields[4] or "kernel",
                       fields[5], fields[6] or "", where)


# Expectation tokens other than key=value and !key.
SPECIAL_TOKENS = ("console~=", "console!~=", "halt=", "%timeout=")
# Placeholders in the options that are no artifact names.
SPECIAL_PLACEHOLDERS = ("artifacts", "work", "seedless-dtb")


def check_case(case, groups, artifacts, require_artifacts=True):
    """Raises CaseError for anything in the case that cannot be run; with
    require_artifacts, also for a file to boot that the artifacts lack."""
    parse_loader(case)
    for token in expand_expectations(case, groups):
        if token.startswith("%") and not token.startswith("%timeout="):
            raise CaseError("%s: unknown setting %r" % (case.where, token))
        if not (token.startswith(SPECIAL_TOKENS) or token.startswith("!")
                or re.fullmatch(r"[^=\s]+=.*", token)):
            raise CaseError("%s: expectation %r is no key=value" % (case.where, token))
    names = [key for key in re.findall(r"\{([^{}]+)\}", case.options)
             if key not in SPECIAL_PLACEHOLDERS and not key.startswith("copy:")]
    if case.image.startswith("stream:"):
        kind = case.image[len("stream:"):]
        if kind not in STREAMS:
            raise CaseError("%s: unknown stream kind %r" % (case.where, kind))
        names.append("probe")
    else:
        names.append(case.image)
    missing = [name for name in names if name not in artifacts]
    if missing and require_artifacts:
        raise CaseError("%s: no artifact %s" % (case.where, ", ".join(missing)))
    if missing:
        raise NotBuilt("%s: %s not built in this configuration" % (case.where, ", ".join(missing)))


def expand_expectations(case, groups):
    tokens = []
    pending = shlex.split(case.expectations)
    seen = set()
    while pending:
        token = pending.pop(0)
        if token.startswith("@"):
            group = token[1:]
            if group not in groups:
                raise CaseError("%s: no group %s" % (case.where, group))
            if group in seen:
                raise CaseError("%s: group %s used twice" % (case.where, group))
            seen.add(group)
            pending = list(groups[group]) + pending
        else:
            tokens.append(token)
    return tokens


# Settings (key=value) and flags each loader takes; the first group is needed.
LOADERS = {
    "kernel": ((), (), ()),
    "generic": (("addr",), (), ()),
    "shim": (("dest", "stage", "scratch"), ("r0", "r2", "cpsr", "uart"), ("user", "vbar")),
}


def parse_loader(case):
    words = case.loader.split()
    kind, settings, flags = words[0], {}, set()
    if kind not in LOADERS:
        raise CaseError("%s: unknown loader %r" % (case.where, kind))
    needed, optional, known_flags = LOADERS[kind]
    for word in words[1:]:
        if "=" in word:
            key, value = word.split("=", 1)
            if key not in needed + optional:
                raise CaseError("%s: loader %s takes no %s=" % (case.where, kind, key))
            try:
                settings[key] = int(value, 0)
            except ValueError:
                raise CaseError("%s: %s=%s is no number" % (case.where, key, value)) from None
        elif word in known_flags:
            flags.add(word)
        else:
            raise CaseError("%s: loader %s has no flag %r" % (case.where, kind, word))
    for key in needed:
        if key not in settings:
            raise CaseError("%s: loader %s needs %s=" % (case.where, kind, key))
    if "user" in flags and "uart" not in settings:
        raise CaseError("%s: a User-mode start needs uart=" % case.where)
    return kind, settings, flags


def read_artifacts(path):
    artifacts = {}
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if "=" in line:
                    name, value = line.split("=", 1)
                    artifacts[name] = value
    return artifacts


# ---- Payload streams made at test time ------------------------------------

def xz_stream(tools, data, *options):
    return subprocess.run([tools.xz, "--format=xz", "--stdout", *options], input=data,
                          check=True, capture_output=True).stdout


def read_vli(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def set_dictionary_byte(stream, value):
    """The stream with the LZMA2 dictionary-size byte of its first block
    header set to value, and the header's CRC32 made right again."""
    stream = bytearray(stream)
    header_at = 12
    header_size = (stream[header_at] + 1) * 4
    flags = stream[header_at + 1]
    at = header_at + 2
    if flags & 0x40:
        _, at = read_vli(stream, at)
    if flags & 0x80:
        _, at = read_vli(stream, at)
    dictionary_at = None
    for _ in range((flags & 3) + 1):
        filter_id, at = read_vli(stream, at)
        properties_size, at = read_vli(stream, at)
        if filter_id == 0x21:
            dictionary_at = at
        at += properties_size
    if dictionary_at is None:
        raise CaseError("the stream's first block has no LZMA2 filter")
    stream[dictionary_at] = value
    crc_at = header_at + header_size - 4
    struct.pack_into("<I", stream, crc_at, zlib.crc32(bytes(stream[header_at:crc_at])))
    return bytes(stream)


def flip_one_bit(stream):
    """One bit flipped in the middle of the first block's compressed data."""
    stream = bytearray(stream)
    header_size = (stream[12] + 1) * 4
    data_start = 12 + header_size
    # The index and footer take the last few dozen bytes.
    middle = data_start + (len(stream) - 64 - data_start) // 2
    if middle <= data_start:
        raise CaseError("the stream is too short to flip a bit inside its block")
    stream[middle] ^= 0x10
    return bytes(stream)


GOOD_STREAM = ("--check=crc32", "--arm", "--lzma2=preset=6")
# Payload streams by kind: each made from the payload with xz.
STREAMS = {
    "not-xz": lambda tools, payload: payload,
    "crc64": lambda tools, payload: xz_stream(tools, payload, "--check=crc64", "--arm",
                                              "--lzma2=preset=6"),
    "x86": lambda tools, payload: xz_stream(tools, payload, "--check=crc32", "--x86",
                                            "--lzma2=preset=6"),
    "dict40": lambda tools, payload: set_dictionary_byte(
        xz_stream(tools, payload, *GOOD_STREAM), 40),
    "truncated": lambda tools, payload: cut_in_half(xz_stream(tools, payload, *GOOD_STREAM)),
    "flipped": lambda tools, payload: flip_one_bit(xz_stream(tools, payload, *GOOD_STREAM)),
    "lzma2-only": lambda tools, payload: xz_stream(tools, payload, "--check=crc32",
                                                   "--lzma2=preset=6"),
    "check-none": lambda tools, payload: xz_stream(tools, payload, "--check=none", "--arm",
                                                   "--lzma2=preset=6"),
}


def cut_in_half(stream):
    return stream[:len(stream) // 2]


def build_stream_image(tools, kind, artifacts, work):
    """The console test image around a stream of the small probe."""
    if "probe" not in artifacts:
        raise CaseError("stream images need the 'probe' artifact")
    if not tools.tarvo_image:
        raise CaseError("stream images need tarvo-image")
    with open(artifacts["probe"], "rb") as f:
        payload = f.read()
    if kind not in STREAMS:
        raise CaseError("unknown stream kind %r (known: %s)" % (kind, ", ".join(STREAMS)))
    stream_path = os.path.join(work, "payload-%s.xz" % kind)
    with open(stream_path, "wb") as f:
        f.write(STREAMS[kind](tools, payload))
    image = os.path.join(work, "image-%s.bin" % kind)
    subprocess.run([tools.tarvo_image, "--stream", stream_path,
                    "--unpacked-size", str(len(payload)), "--bss-size", str(tools.probe_bss),
                    "--semihosting-console", "-o", image],
                   check=True, capture_output=True)
    return image


# ---- QEMU -------------------------------------------------------------------

def patch_shim(shim_path, out_path, values):
    with open(shim_path, "rb") as f:
        shim = bytearray(f.read())
    if shim[4:8] != SHIM_MAGIC:
        raise CaseError("%s is no placement shim" % shim_path)
    for index, field in enumerate(SHIM_FIELDS):
        struct.pack_into("<I", shim, 8 + 4 * index, values.get(field, 0) & 0xFFFFFFFF)
    with open(out_path, "wb") as f:
        f.write(shim)


def substitute(text, case, tools, artifacts, work):
    def replace(match):
        key = match.group(1)
        if key.startswith("copy:"):
            source = key[len("copy:"):]
            copy = os.path.join(work, os.path.basename(source))
            shutil.copyfile(source, copy)
            return copy
        if key == "artifacts":
            return os.path.dirname(tools.artifacts_file)
        if key == "work":
            return work
        if key == "seedless-dtb":
            return seedless_dtb(case, tools, artifacts, work)
        if key in artifacts:
            return artifacts[key]
        raise CaseError("%s: nothing to put in for {%s}" % (case.where, key))
    return re.sub(r"\{([A-Za-z0-9_.+-]+|copy:[^{}]+)\}", replace, text)


def machine_and_cpu(case, extra_machine=""):
    args = ["-M", case.board + extra_machine]
    if case.cpu:
        args += ["-cpu", case.cpu]
    return args


def base_arguments(tools):
    return [tools.qemu, "-nographic", "-nic", "none", "-no-reboot"]


def dump_dtb(tools, args_before_machine, machine_args_with_dump, rest, out):
    command = args_before_machine + machine_args_with_dump + rest
    subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    if not os.path.exists(out):
        raise CaseError("QEMU wrote no device tree with dumpdtb: %s" % shlex.join(command))
    with open(out, "rb") as f:
        return f.read()


def seedless_dtb(case, tools, artifacts, work):
    """The board's own tree (for its cpu and options) without the random
    seeds that QEMU puts in /chosen, as a file for -dtb."""
    out = os.path.join(work, "seedless.dtb")
    if os.path.exists(out):
        return out
    raw = shlex.split(case.options)
    options = []
    at = 0
    while at < len(raw):
        if raw[at] == "-dtb" and raw[at + 1:at + 2] == ["{seedless-dtb}"]:
            at += 2
            continue
        options.append(substitute(raw[at], case, tools, artifacts, work))
        at += 1
    # QEMU builds the tree when it loads a kernel; it exits before running it.
    options += ["-kernel", artifacts["probe"]]
    dumped = os.path.join(work, "board.dtb")
    dump_dtb(tools, base_arguments(tools),
             machine_and_cpu(case, ",dumpdtb=" + dumped), options, dumped)
    source = subprocess.run([tools.dtc, "-q", "-I", "dtb", "-O", "dts", dumped], check=True,
                            capture_output=True, text=True).stdout
    source = "\n".join(line for line in source.splitlines()
                       if not re.match(r"\s*(rng-seed|kaslr-seed)\s*=", line))
    subprocess.run([tools.dtc, "-q", "-I", "dts", "-O", "dtb", "-o", out], input=source,
                   check=True, capture_output=True, text=True)
    return out


class Run:
    """One QEMU run: the command, the console as it came, how it ended."""

    def __init__(self, command):
        self.command = command
        self.console = ""
        self.ended = ""


def run_qemu(command, timeout, stop_when_halted):
    run = Run(command)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    chunks = []
    lock = threading.Lock()

    def reader():
        while True:
            data = process.stdout.read1(4096)
            if not data:
                return
            with lock:
                chunks.append(data)

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    start = time.monotonic()
    stop_at = start + timeout
    run.ended = "timeout after %g s" % timeout
    while True:
        if process.poll() is not None:
            thread.join(5)
            run.ended = "QEMU exited with %d" % process.returncode
            break
        now = time.monotonic()
        if now >= stop_at:
            break
        with lock:
            text = b"".join(chunks).decode("latin-1")
        if "PROBE-END" in text and stop_at > now + END_GRACE_SECONDS:
            stop_at = now + END_GRACE_SECONDS
            run.ended = "stopped after the report"
        if stop_when_halted and HALT_SUFFIX.strip() in text and stop_at > now + HALT_GRACE_SECONDS:
            stop_at = now + HALT_GRACE_SECONDS
            run.ended = "stopped %g s after the halt" % HALT_GRACE_SECONDS
        time.sleep(0.05)
    if process.poll() is None:
        process.kill()
        process.wait()
        thread.join(5)
    with lock:
        run.console = b"".join(chunks).decode("latin-1")
    return run


def parse_report(console):
    """The probe's key=value lines, or None when no complete report came."""
    begin = console.find("PROBE-BEGIN")
    end = console.find("PROBE-END", begin + 1) if begin >= 0 else -1
    if begin < 0 or end < 0:
        return None
    report = {}
    for line in console[begin:end].splitlines()[1:]:
        line = line.rstrip("\r")
        if "=" in line:
            key, value = line.split("=", 1)
            report[key.strip()] = value
    return report


def as_number(text):
    try:
        return int(text, 0)
    except (TypeError, ValueError):
        return None


def compare(expected, actual):
    if actual is None:
        return False
    if "/" in expected:
        value, mask = expected.split("/", 1)
        value, mask, number = as_number(value), as_number(mask), as_number(actual)
        if None not in (value, mask, number):
            return number & mask == value & mask
    a, b = as_number(expected), as_number(actual)
    if a is not None and b is not None:
        return a == b
    return expected == actual


def build_command(case, tools, artifacts, work, image_path, loader):
    kind, settings, flags = loader
    user = "user" in flags
    command = base_arguments(tools) + ([] if user else ["-semihosting"])
    command += machine_and_cpu(case)
    command += shlex.split(substitute(case.options, case, tools, artifacts, work))
    if kind == "kernel":
        command += ["-kernel", image_path]
    elif kind == "generic":
        address = settings["addr"]
        command += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image_path, address),
                    "-device", "loader,addr=0x%x,cpu-num=0" % address]
    else:
        shim = os.path.join(work, "shim.bin")
        cpsr = settings.get("cpsr", USER_MODE if user else None)
        values = {
            "source": settings["stage"],
            "destination": settings["dest"],
            "length": os.path.getsize(image_path),
            "r0": settings.get("r0", SHIM_DEFAULT_R0),
            "flags": ((SHIM_FLAG_ANGEL if user else 0) | (SHIM_FLAG_VBAR if "vbar" in flags else 0)
                      | (SHIM_FLAG_CPSR if cpsr is not None else 0)
                      | (SHIM_FLAG_R2 if "r2" in settings else 0)),
            "uart": settings.get("uart", 0),
            "scratch": settings["scratch"],
            "cpsr": cpsr or 0,
            "r2": settings.get("r2", 0),
        }
        patch_shim(tools.shim, shim, values)
        command += ["-kernel", shim,
                    "-device", "loader,file=%s,addr=0x%x,force-raw=on"
                    % (image_path, settings["stage"])]
    return command


def direct_report(case, tools, artifacts, work, cache={}):
    """The report of the small probe booted by QEMU's loader itself, on the
    case's board with its cpu and options."""
    if case.name not in cache:
        command = (base_arguments(tools) + ["-semihosting"] + machine_and_cpu(case)
                   + shlex.split(substitute(case.options, case, tools, artifacts, work))
                   + ["-kernel", artifacts["probe"]])
        report = parse_report(run_qemu(command, DEFAULT_TIMEOUT, False).console)
        if report is None:
            raise CaseError("the probe booted directly gave no report: %s" % shlex.join(command))
        cache[case.name] = report
    return cache[case.name]


def check(case, expectations, run, tools, artifacts, work):
    """Returns a list of (what, expected, actual) for every expectation not met."""
    report = parse_report(run.console)
    failures = []
    halting = [t for t in expectations if t.startswith("halt=")]
    if halting:
        for token in halting:
            message = "\n\n" + token[len("halt="):] + HALT_SUFFIX
            if message not in run.console:
                failures.append(("halt", token[len("halt="):], "(not on the console)"))
        if "PROBE-BEGIN" in run.console:
            failures.append(("kernel entered", "never", "the probe ran"))
    elif report is None:
        failures.append(("report", "PROBE-BEGIN ... PROBE-END", "(none)"))
        report = {}
    for token in expectations:
        if token.startswith("halt=") or token.startswith("%"):
            continue
        if token.startswith("console~="):
            text = token[len("console~="):].encode().decode("unicode_escape")
            if text not in run.console:
                failures.append(("console", text, "(not on the console)"))
            continue
        if token.startswith("console!~="):
            text = token[len("console!~="):].encode().decode("unicode_escape")
            if text in run.console:
                failures.append(("console", "no " + text, "(on the console)"))
            continue
        if token.startswith("!"):
            key = token[1:]
            if key in report:
                failures.append((key, "(absent)", report[key]))
            continue
        if "=" not in token:
            raise CaseError("%s: expectation %r is no key=value" % (case.where, token))
        key, expected = token.split("=", 1)
        if expected == "$dumpdtb":
            expected = "0x%08x" % zlib.crc32(dumped_tree(case, run, tools))
        elif expected == "$direct":
            expected = direct_report(case, tools, artifacts, work).get(key, "(absent)")
        if not compare(expected, report.get(key)):
            failures.append((key, expected, report.get(key, "(absent)")))
    return failures


def dumped_tree(case, run, tools):
    """The tree QEMU builds for the same command line, through dumpdtb."""
    command = list(run.command)
    at = command.index("-M") + 1
    out = os.path.join(tools.work, "dumped.dtb")
    if os.path.exists(out):
        os.remove(out)
    command[at] += ",dumpdtb=" + out
    return dump_dtb(tools, [], command, [], out)


def run_case(name, cases, groups, tools):
    case = cases.get(name)
    if case is None:
        raise CaseError("no case %s" % name)
    artifacts = read_artifacts(tools.artifacts_file)
    check_case(case, groups, artifacts, require_artifacts=False)
    if case.image.startswith("stream:") and not tools.tarvo_image:
        raise NotBuilt("%s: tarvo-image is not built in this configuration" % case.where)
    expectations = expand_expectations(case, groups)
    timeout = DEFAULT_TIMEOUT
    for token in expectations:
        if token.startswith("%timeout="):
            timeout = float(token.split("=", 1)[1])
    loader = parse_loader(case)
    work = tools.work
    # Nothing of an earlier run may stand in for this one's files.
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if case.image.startswith("stream:"):
        image_path = build_stream_image(tools, case.image[len("stream:"):], artifacts, work)
    else:
        image_path = artifacts[case.image]
    command = build_command(case, tools, artifacts, work, image_path, loader)
    halting = any(t.startswith("halt=") for t in expectations)
    run = run_qemu(command, timeout, halting)
    with open(os.path.join(work, "console.log"), "w") as f:
        f.write(run.console)
    failures = check(case, expectations, run, tools, artifacts, work)

    print("case %s (%s)" % (case.name, case.where))
    print("command: %s" % shlex.join(command))
    print("ended: %s" % run.ended)
    if failures:
        print("console:")
        for line in run.console.splitlines():
            print("  | " + line)
        width = max(len(what) for what, _, _ in failures)
        print("FAILED: %d expectation(s) not met" % len(failures))
        for what, expected, actual in failures:
            print("  %-*s  expected %s" % (width, what, expected))
            print("  %-*s  got      %s" % (width, "", actual))
        return 1
    report = parse_report(run.console)
    if report:
        print("report: " + " ".join("%s=%s" % item for item in report.items()))
    print("passed")
    return 0


def case_files(top):
    return sorted(glob.glob(os.path.join(top, "tests", "*", "*.cases")))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", ".."),
                        help="top of the source tree (its tests/*/*.cases are read)")
    parser.add_argument("--list", action="store_true",
                        help="print 'name image' for every case that reads, and stop")
    parser.add_argument("--check", action="store_true",
                        help="check every line of the tables against the artifacts, and stop")
    parser.add_argument("--require-artifacts", action="store_true",
                        help="with --check: every file a case boots must be an artifact")
    parser.add_argument("--case", help="the case to run")
    parser.add_argument("--artifacts", dest="artifacts_file", default="",
                        help="file of name=path lines: the images and payloads")
    parser.add_argument("--work", default="bench-work", help="folder for the case's files")
    parser.add_argument("--shim", default="", help="the placement shim (shim.bin)")
    parser.add_argument("--tarvo-image", dest="tarvo_image", default="")
    parser.add_argument("--probe-bss", dest="probe_bss", type=lambda s: int(s, 0),
                        default=0x2000, help="zero-initialised size of the probe")
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--xz", default="xz")
    parser.add_argument("--dtc", default="dtc")
    tools = parser.parse_args()
    try:
        cases, groups, errors = read_tables(case_files(tools.source))
        if tools.list:
            for error in errors:
                print("bench: " + error, file=sys.stderr)
            for case in cases.values():
                print(case.name, case.image)
            return 0
        if tools.check:
            artifacts = read_artifacts(tools.artifacts_file)
            for case in cases.values():
                try:
                    check_case(case, groups, artifacts, tools.require_artifacts)
                except CaseError as error:
                    errors.append(str(error))
                except NotBuilt:
                    pass
            for error in errors:
                print("bench: " + error)
            print("%d cases, %d errors" % (len(cases), len(errors)))
            return 1 if errors else 0
        if not tools.case:
            parser.error("--case, --check or --list is needed")
        return run_case(tools.case, cases, groups, tools)
    except NotBuilt as skipped:
        print("bench: skipped: %s" % skipped)
        return SKIPPED
    except (CaseError, subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        detail = ""
        if isinstance(error, subprocess.CalledProcessError) and error.stderr:
            detail = "\n" + error.stderr.decode(errors="replace").strip()
        print("bench: %s%s" % (error, detail), file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
