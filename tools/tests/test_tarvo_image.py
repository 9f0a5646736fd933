#!/usr/bin/env python3
"""tarvo-image from the outside: what it writes (headers, payload, extension
table, trailer, file size), what it refuses, and that it is deterministic.

The expected values are written down here from the image layout, not taken
from the builder's own checks. Run: test_tarvo_image.py TARVO_IMAGE [unittest
arguments].
"""
import ctypes
import lzma
import os
import random
import resource
import select
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "lib"))
from elf_symbols import ElfFile  # noqa: E402

TOOL = None
# Under the address sanitizer the tool needs its shadow memory: no address
# space limit then.
SANITIZED = os.environ.get("TARVO_IMAGE_SANITIZED") == "1"

KERNEL_OFFSET_IN_RAM = 0x8000
DECOMPRESSOR_HEAP_SIZE = 0x10000
CORE_STACK_SIZE = 0x1000
UEFI_KERNEL_ROOM = 0x2000000 - 0x5000


def word(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def half(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def elf_symbols(path):
    """Name -> value of every symbol of a 32-bit little-endian ELF file."""
    return ElfFile(path).symbol_values()


def pseudo_kernel(size, seed=1):
    """Bytes that look a little like code: compressible, not trivial."""
    rng = random.Random(seed)
    words = [rng.choice([0xE1A00000, 0xE3A00001, 0xEB000000 | rng.randrange(1 << 24), rng.randrange(1 << 32)])
             for _ in range(size // 4)]
    return struct.pack("<%dI" % len(words), *words) + bytes(size % 4)


def elf_kernel(segments, machine=40, elf_type=2):
    """A minimal ELF executable: segments = [(paddr, file bytes, memory size)],
    each segment's bytes after the last one's. A fourth field, a file offset,
    makes a segment name the bytes there instead (its own are not written)."""
    header_size, ph_size = 52, 32
    offset = header_size + ph_size * len(segments)
    headers, body = b"", b""
    for paddr, data, memsz, *at in segments:
        headers += struct.pack("<IIIIIIII", 1, at[0] if at else offset + len(body), paddr, paddr, len(data), memsz,
                               5, 4)
        body += b"" if at else data
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    ehdr = ident + struct.pack("<HHIIIIIHHHHHH", elf_type, machine, 1, segments[0][0], header_size, 0, 0x5000000,
                               header_size, ph_size, len(segments), 40, 0, 0)
    return ehdr + headers + body


def limit_memory():
    """For a refused run: far more address space than a refusal needs,
    far less than a kernel buffer spanning the 32-bit address space."""
    if not SANITIZED:
        limit = 1 << 30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def limit_file_size():
    """Files of at most 16 KiB: the payload of a small kernel fits, the
    linked image does not. The signal is ignored, so that the write fails
    with an error instead."""
    limit_memory()
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))


# Runs the command with TMPDIR on a 32 KiB file system of its own, which the
# linker fills; says on stderr what is left in it afterwards.
FULL_TMPDIR = """
mount -t tmpfs -o size=32k tmpfs "$TMPDIR" || exit 99
"$@"
status=$?
left=$(ls -A "$TMPDIR")
[ -z "$left" ] || echo "left in TMPDIR: $left" >&2
exit $status
"""


def with_full_tmpdir(command):
    return ["unshare", "--mount", "sh", "-c", FULL_TMPDIR, "sh", *command]


class OpenGate:
    """Holds the opens of files in the directories it watches until they
    are let through (fanotify permission events: root only), so that a run
    can be stopped at a step of its own, whatever its speed. Closing it lets
    every open still held go through."""

    CLASS_CONTENT, CLOEXEC, MARK_ADD = 0x04, 0x01, 0x01
    OPEN_PERM, ON_DIR, EVENT_ON_CHILD, ALLOW = 0x10000, 0x40000000, 0x08000000, 0x01

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                            ctypes.c_char_p]
        self.fd = self.libc.fanotify_init(self.CLASS_CONTENT | self.CLOEXEC, os.O_RDONLY)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")

    def watch(self, directory, folders_too=False):
        """Opens of what is in directory; of folders there too if asked."""
        mask = self.OPEN_PERM | self.EVENT_ON_CHILD | (self.ON_DIR if folders_too else 0)
        if self.libc.fanotify_mark(self.fd, self.MARK_ADD, mask, -100, os.fsencode(directory)) != 0:
            raise OSError(ctypes.get_errno(), "fanotify_mark " + directory)

    def next_open(self):
        """(pid, path, ticket) of the next open held: it waits for let_through(ticket)."""
        if not select.select([self.fd], [], [], 30)[0]:
            raise TimeoutError("no open within 30 s")
        _, _, _, _, _, fd, pid = struct.unpack("<IBBHQii", os.read(self.fd, 24))
        return pid, os.readlink("/proc/self/fd/%d" % fd), fd

    def let_through(self, ticket):
        try:
            os.write(self.fd, struct.pack("<iI", ticket, self.ALLOW))
        except FileNotFoundError:
            pass  # the opener is gone
        os.close(ticket)

    def close(self):
        os.close(self.fd)


def default_ending_signals():
    """In the child: SIGINT, SIGTERM and SIGHUP as if nothing ignored them."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


def running(pid):
    """Whether pid is a process that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def snapshot(top):
    """What is in top: each entry's kind, inode, size and time of change."""
    entries = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            entries[os.path.relpath(path, top)] = (stat.S_IFMT(st.st_mode), st.st_ino, st.st_size, st.st_mtime_ns)
    return entries


class Built:
    """One run of the tool in a scratch directory."""

    def __init__(self, workdir, kernel_bytes=None, args=(), name="image.bin"):
        self.dir = workdir
        self.image_path = os.path.join(workdir, name)
        command = [TOOL]
        if kernel_bytes is not None:
            kernel_path = os.path.join(workdir, "kernel")
            with open(kernel_path, "wb") as f:
                f.write(kernel_bytes)
            command.append(kernel_path)
        command += ["-o", self.image_path, *args]
        self.run = subprocess.run(command, capture_output=True, text=True)

    @property
    def image(self):
        return open(self.image_path, "rb").read()

    @property
    def symbols(self):
        return elf_symbols(self.image_path + ".elf")


class ImageLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.kernel = pseudo_kernel(200_003)
        cls.built = Built(cls.tmp.name, cls.kernel, ["--bss-size", "0x38F68"])
        assert cls.built.run.returncode == 0, cls.built.run.stderr
        cls.image = cls.built.image
        cls.sym = cls.built.symbols

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_boot_header(self):
        img, sym = self.image, self.sym
        expected = [
            (0x00, 0xE2255A4D), (0x04, 0xE2255A4D),
            *[(o, 0xE1A00000) for o in range(0x08, 0x20, 4)],
            (0x20, 0xEA0003F6), (0x24, 0x016F2818), (0x28, 0),
            (0x2C, len(img)), (0x30, 0x04030201), (0x34, 0x45454545),
            (0x38, sym["extension_table"]), (0x3C, 0x40),
        ]
        for offset, value in expected:
            self.assertEqual(word(img, offset), value, "boot_header word at 0x%X" % offset)
        self.assertEqual(img[0:2], b"MZ")
        self.assertEqual(sym["boot_entry"], 0x1000)

    def test_pe_header_and_sections(self):
        img, sym = self.image, self.sym
        data_start = sym["data_start"]
        text_size = data_start - 0x1000
        heap_end = sym["decompressor_heap_end"]
        data_virtual = (heap_end - data_start + 0x1FF) & ~0x1FF
        halves = [(0x44, 0x01C2), (0x46, 2), (0x54, 0x90), (0x56, 0x0306), (0x58, 0x010B), (0x5A, 0x1402),
                  (0x9C, 10), (0x9E, 0)]
        words = [(0x48, 0), (0x4C, 0), (0x50, 0), (0x5C, text_size), (0x60, data_virtual), (0x64, 0),
                 (0x68, sym["uefi_image_entry"]), (0x6C, 0x1000), (0x70, data_start), (0x74, 0),
                 (0x78, 0x1000), (0x7C, 0x200), (0x80, 0), (0x84, 1), (0x88, 0), (0x8C, 0),
                 (0x90, data_start + data_virtual), (0x94, 0x1000), (0x98, 0), (0xB4, 6),
                 *[(o, 0) for o in range(0xA0, 0xB4, 4)], *[(o, 0) for o in range(0xB8, 0xE8, 4)],
                 (0x138, 0xE320F000), (0x13C, 0xE320F000)]
        self.assertEqual(img[0x40:0x44], b"PE\0\0")
        for offset, value in halves:
            self.assertEqual(half(img, offset), value, "PE field at 0x%X" % offset)
        for offset, value in words:
            self.assertEqual(word(img, offset), value, "PE field at 0x%X" % offset)
        sections = [
            (0xE8, b".text\0\0\0", text_size, 0x1000, text_size, 0x1000, 0x60000020),
            (0x110, b".data\0\0\0", data_virtual, data_start, len(img) - data_start, data_start, 0xC0000040),
        ]
        for at, name, vsize, vaddr, raw, pointer, characteristics in sections:
            self.assertEqual(img[at:at + 8], name)
            self.assertEqual(struct.unpack_from("<IIII", img, at + 8), (vsize, vaddr, raw, pointer))
            self.assertEqual(struct.unpack_from("<IIHHI", img, at + 24), (0, 0, 0, 0, characteristics))
        self.assertEqual(bytes(img[0x140:0x1000]), bytes(0x1000 - 0x140))
        # The file ends with the initialised data, a whole number of file
        # alignment units on a 4 KB boundary, opened by global_offset_table.
        self.assertEqual(data_start % 0x1000, 0)
        self.assertEqual((len(img) - data_start) % 0x200, 0)
        self.assertEqual(sym["global_offset_table"], data_start)
        # SizeOfImage reaches over the decompressor heap.
        self.assertGreaterEqual(data_start + data_virtual, heap_end)

    def test_memory_beyond_the_file(self):
        sym = self.sym
        self.assertEqual(sym["zero_initialised_start"], len(self.image))
        self.assertEqual(sym["zero_initialised_end"] - sym["zero_initialised_start"], 1048)
        self.assertEqual(sym["core_stack_top"], sym["zero_initialised_end"] + CORE_STACK_SIZE)
        self.assertEqual(sym["decompressor_heap_end"], sym["core_stack_top"] + DECOMPRESSOR_HEAP_SIZE)
        self.assertEqual(sym["core_stack_top"] % 8, 0)

    def test_extension_table_payload_and_trailer(self):
        img, sym = self.image, self.sym
        table = sym["extension_table"]
        trailer = sym["unpacked_size_trailer"]
        self.assertEqual(table % 4, 0)
        self.assertEqual(struct.unpack_from("<I4sIIIII", img, table),
                         (6, b"DVQX", trailer, 0x38F68, KERNEL_OFFSET_IN_RAM, DECOMPRESSOR_HEAP_SIZE, 0))
        # The payload follows the read-only data directly and the trailer
        # follows the stream directly, neither aligned.
        start = sym["payload_start"]
        self.assertEqual(start, sym["rodata_end"])
        self.assertEqual(word(img, trailer), len(self.kernel))
        self.assertEqual(bytes(img[trailer + 4:sym["data_start"]]), bytes(sym["data_start"] - trailer - 4))
        stream = bytes(img[start:trailer])
        self.assertEqual(lzma.decompress(stream, format=lzma.FORMAT_XZ), self.kernel)

    def test_stream_is_crc32_arm_filter_lzma2(self):
        img, sym = self.image, self.sym
        stream = bytes(img[sym["payload_start"]:sym["unpacked_size_trailer"]])
        self.assertEqual(stream[:6], b"\xfd7zXZ\0")
        self.assertEqual(stream[6:8], b"\0\x01")            # check type CRC32
        block_header = stream[12:12 + (stream[12] + 1) * 4]
        flags = block_header[1]
        self.assertEqual(flags & 0x3F, 1, "two filters, nothing reserved")
        at = 2
        for present in (flags & 0x40, flags & 0x80):     # compressed, uncompressed size
            if present:
                while block_header[at] & 0x80:
                    at += 1
                at += 1
        # ARM branch filter without properties, then LZMA2 with its one
        # dictionary byte.
        self.assertEqual(block_header[at:at + 4], bytes([0x07, 0x00, 0x21, 0x01]))
        self.assertLessEqual(block_header[at + 4], 39)


class Inputs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def test_elf_kernel_gives_loadable_bytes_and_zero_initialised_size(self):
        first = pseudo_kernel(3000, seed=2)
        second = pseudo_kernel(500, seed=3)
        # Two segments with a gap between them; the second has 0x1234
        # bytes of zero-initialised data beyond its file bytes. Touching in
        # memory, as in the file, they do not overlap.
        apart = [(0x8000, first, len(first)), (0x9000, second, len(second) + 0x1234)]
        touching = [(0x8000, first, len(first)), (0x8000 + len(first), second, len(second) + 0x1234)]
        cases = [
            ("executable", apart, 2, first + bytes(0x1000 - len(first)) + second),
            ("position-independent executable", apart, 3, first + bytes(0x1000 - len(first)) + second),
            ("segments touching", touching, 2, first + second),
        ]
        for name, segments, elf_type, expected in cases:
            with self.subTest(name):
                built = Built(self.tmp.name, elf_kernel(segments, elf_type=elf_type))
                self.assertEqual(built.run.returncode, 0, built.run.stderr)
                img, sym = built.image, built.symbols
                self.assertEqual(word(img, sym["unpacked_size_trailer"]), len(expected))
                self.assertEqual(word(img, sym["extension_table"] + 12), 0x1234)
                stream = bytes(img[sym["payload_start"]:sym["unpacked_size_trailer"]])
                self.assertEqual(lzma.decompress(stream, format=lzma.FORMAT_XZ), expected)

    def test_elf_kernel_read_for_its_segments_only(self):
        # Whatever follows the segments (symbols, debug data) may make the
        # file larger than the image can take: it is not read.
        code = pseudo_kernel(2000, seed=7)
        path = os.path.join(self.tmp.name, "kernel.elf")
        with open(path, "wb") as f:
            f.write(elf_kernel([(0x8000, code, len(code))]))
        os.truncate(path, 2 * UEFI_KERNEL_ROOM)
        run = subprocess.run([TOOL, path, "-o", os.path.join(self.tmp.name, "image.bin")], capture_output=True,
                             text=True, preexec_fn=limit_memory)
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_stream_placed_as_it_is_with_an_unaligned_trailer(self):
        for length in (5, 6, 7):
            stream = bytes(range(length))
            path = os.path.join(self.tmp.name, "stream")
            with open(path, "wb") as f:
                f.write(stream)
            built = Built(self.tmp.name, None, ["--stream", path, "--unpacked-size", "21578444"])
            self.assertEqual(built.run.returncode, 0, built.run.stderr)
            img, sym = built.image, built.symbols
            trailer = sym["unpacked_size_trailer"]
            self.assertEqual(bytes(img[sym["payload_start"]:trailer]), stream)
            self.assertEqual(img[trailer:trailer + 4], (21578444).to_bytes(4, "little"))
            self.assertEqual(word(img, 0x2C), len(img))
        # Three lengths one byte apart: at least two trailers are unaligned.

    def test_same_inputs_give_identical_images(self):
        kernel = pseudo_kernel(50_000, seed=4)
        a = Built(os.path.join(self.tmp.name), kernel, name="a.bin")
        other = os.path.join(self.tmp.name, "elsewhere")
        os.mkdir(other)
        b = Built(other, kernel, name="b.bin")
        self.assertEqual(a.run.returncode, 0, a.run.stderr)
        self.assertEqual(b.run.returncode, 0, b.run.stderr)
        self.assertEqual(a.image, b.image)
        self.assertEqual(open(a.image_path + ".elf", "rb").read(), open(b.image_path + ".elf", "rb").read())

    def test_size_report(self):
        built = Built(self.tmp.name, pseudo_kernel(4000))
        self.assertEqual(built.run.returncode, 0, built.run.stderr)
        # Sizes only: nothing else on the line.
        self.assertRegex(built.run.stdout,
                         r"\Atarvo-image: \S+: \d+ bytes; code \d+ bytes, read-only data \d+ bytes, together \d+\n\Z")

    def test_refusals_leave_nothing_behind(self):
        d = os.path.join(self.tmp.name, "work")
        os.mkdir(d)

        def fixture(name, data):
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        empty = fixture("empty", b"")
        no_load = fixture("no_load.elf", elf_kernel([(0x8000, b"", 0)]))
        big = fixture("big", pseudo_kernel(4096))
        code = pseudo_kernel(256, seed=5)
        # Two small segments almost 4 GiB apart: refused from the headers,
        # within the memory limit below, not after filling the gap.
        spread = fixture("spread.elf", elf_kernel([(0x8000, b"\1" * 16, 16), (0xFFFF0000, b"\2" * 16, 16)]))
        # File bytes but no memory, behind the first segment: copied, they
        # would land past the end of a buffer sized from the memory sizes.
        no_memory = fixture("no_memory.elf", elf_kernel([(0x8000, code, len(code)), (0x9000, b"\3" * 4096, 0)]))
        short_memory = fixture("short_memory.elf", elf_kernel([(0x8000, code, 16)]))
        i386 = fixture("i386.elf", elf_kernel([(0x8000, code, len(code))], machine=3))
        crossing = fixture("crossing.elf", elf_kernel([(0xFFFFFF00, code * 2, 512)]))
        # Almost 4 GiB of zero-initialised data behind a segment at 0x9000.
        wrapping = fixture("wrapping.elf", elf_kernel([(0x8000, code, len(code)), (0x9000, b"", 0xFFFFFFF0)]))
        # Overlapping, the bytes placed would depend on the order of the
        # headers: refused either way round, from the headers alone.
        low, high = (0x8000, code, len(code)), (0x8080, b"\4" * 256, 256)
        overlap = fixture("overlap.elf", elf_kernel([low, high]))
        overlap_swapped = fixture("overlap_swapped.elf", elf_kernel([high, low]))
        over_zeros = fixture("over_zeros.elf", elf_kernel([(0x8000, code, 0x2000), (0x9000, code, len(code))]))
        # The second segment names the first one's file bytes (right after
        # the two headers) for another address.
        shared = fixture("shared.elf", elf_kernel([(0x8000, code, len(code)), (0x9000, code, len(code), 52 + 64)]))
        relocatable = fixture("relocatable.o", elf_kernel([(0x8000, code, len(code))], elf_type=1))
        core = fixture("core", elf_kernel([(0x8000, code, len(code))], elf_type=4))
        # Sparse: far more than the memory limit, if it were read whole.
        huge = fixture("huge", b"")
        os.truncate(huge, 16 << 30)
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo)
        # For the outputs that are the kernel: not to be lost if one is
        # written over after all.
        victim = fixture("victim", pseudo_kernel(1024, seed=8))
        link = os.path.join(d, "link-to-victim")
        os.link(victim, link)
        kernel_elf = fixture("k.elf", elf_kernel([(0x8000, code, len(code))]))
        folder = os.path.join(d, "folder")
        os.mkdir(folder)
        fixture("folder.elf", b"an old ELF file, to be kept")
        elf_folder = os.path.join(d, "x.bin.elf")
        os.mkdir(elf_folder)
        # IMAGE.elf would be 256 bytes long, one more than a name can be.
        long_name = os.path.join(d, "n" * 252)
        # An image from before: a refused run leaves it and its ELF alone.
        fixture("out.bin", b"an old image")
        fixture("out.bin.elf", b"its old ELF file")

        cases = [
            ("missing", [os.path.join(d, "no-such-kernel")], "No such file"),
            ("empty", [empty], "empty"),
            ("unreadable", [d], "directory"),
            ("FIFO as kernel", [fifo], "fifo: is not a regular file"),
            ("device as kernel", ["/dev/zero"], "/dev/zero: is not a regular file"),
            ("larger than the image can take", [huge], "the most that the image can take"),
            ("no loadable bytes", [no_load], "no loadable bytes"),
            ("file bytes but no memory", [no_memory], "4096 file bytes, more than its 0 bytes in memory"),
            ("more file bytes than memory", [short_memory], "256 file bytes, more than its 16 bytes in memory"),
            ("not for ARM", [i386], "an ELF file for machine 3, not for ARM"),
            ("segment crossing 4 GiB", [crossing], "0xffffff00 with 512 file bytes crosses 4 GiB"),
            ("zero-initialised data past 4 GiB", [wrapping], "runs past 4 GiB"),
            ("segments overlapping", [overlap],
             "the ELF segments at 0x8000 (program header 0) and at 0x8080 (program header 1) overlap in memory"),
            ("segments overlapping, headers swapped", [overlap_swapped],
             "the ELF segments at 0x8080 (program header 0) and at 0x8000 (program header 1) overlap in memory"),
            ("zero-initialised data over a segment", [over_zeros], "(program header 1) overlap in memory"),
            ("segments sharing file bytes", [shared], "and at 0x9000 (program header 1) share file bytes"),
            ("relocatable object", [relocatable], "a relocatable object (ELF type 1), not an executable"),
            ("core file", [core], "a core file (ELF type 4), not an executable"),
            ("too large for UEFI", [big, "--bss-size", str(UEFI_KERNEL_ROOM - 4096 + 1)], "more than"),
            ("segments spread over 4 GiB", [spread], "more than"),
            ("stream missing", ["--stream", os.path.join(d, "nope"), "--unpacked-size", "4"], "No such file"),
            ("output is the kernel", [victim, "-o", victim], victim + ": is the kernel file itself"),
            ("output is a link to the kernel", [victim, "-o", link], link + ": is the kernel file itself"),
            ("output's ELF is the kernel", [kernel_elf, "-o", os.path.join(d, "k")],
             kernel_elf + ": is the kernel file itself"),
            ("output is a folder", [big, "-o", folder], folder + ": is a directory"),
            ("output's ELF is a folder", [big, "-o", os.path.join(d, "x.bin")], elf_folder + ": is a directory"),
            ("output's ELF name too long", [big, "-o", long_name], long_name + ".elf: File name too long"),
            ("bss size with a sign", [big, "--bss-size", "+8"], "--bss-size takes a decimal or 0x-hexadecimal"),
            ("bss size of 0x alone", [big, "--bss-size", "0x"], "--bss-size takes"),
            ("bss size beyond 32 bits", [big, "--bss-size", "0x100000000"], "--bss-size takes"),
            # These fail after the payload is written or the image linked:
            # the scratch folder must go, whatever the linker left in it.
            ("linker fails", [big], "linking the image failed: ld.lld", limit_file_size),
            ("linker killed by a full TMPDIR", [big], "was killed by signal 7", "full TMPDIR"),
            ("output folder missing", [big, "-o", os.path.join(d, "no-such-folder", "out.bin")], "cannot write"),
        ]
        scratch = os.path.join(self.tmp.name, "scratch")
        os.mkdir(scratch)
        for name, args, message, *how in cases:
            with self.subTest(name):
                before = snapshot(d)
                command = [TOOL, "-o", os.path.join(d, "out.bin"), *args]
                setup = limit_memory
                if how and how[0] == "full TMPDIR":
                    command = with_full_tmpdir(command)
                elif how:
                    setup = how[0]
                run = subprocess.run(command, capture_output=True, text=True, timeout=30,
                                     preexec_fn=setup, env=dict(os.environ, TMPDIR=scratch))
                if run.returncode == 99 and "mount" in run.stderr:
                    self.skipTest("no tmpfs can be mounted here: " + run.stderr.strip())
                self.assertNotEqual(run.returncode, 0)
                lines = run.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith("tarvo-image: "), lines[0])
                self.assertIn(message, lines[0])
                self.assertEqual(snapshot(d), before)
                self.assertEqual(os.listdir(scratch), [])
        # The fitting size is taken: the limit is the kernel plus its data.
        fits = subprocess.run([TOOL, big, "--bss-size", str(UEFI_KERNEL_ROOM - 4096), "-o",
                               os.path.join(self.tmp.name, "fits.bin")], capture_output=True, text=True)
        self.assertEqual(fits.returncode, 0, fits.stderr)

    def test_long_output_names(self):
        # The temporaries are no longer than IMAGE.elf: where that can be
        # made, the image is.
        kernel = pseudo_kernel(1000, seed=9)
        for length in (238, 251):
            with self.subTest(length):
                d = os.path.join(self.tmp.name, str(length))
                os.mkdir(d)
                built = Built(d, kernel, name="n" * length)
                self.assertEqual(built.run.returncode, 0, built.run.stderr)
                self.assertEqual(sorted(os.listdir(d)), ["kernel", "n" * length, "n" * length + ".elf"])

    def test_second_rename_refused(self):
        # In a sticky folder another user may replace IMAGE, which is its
        # own, but not IMAGE.elf, which is not: IMAGE is new, IMAGE.elf and
        # nothing else as it was, as the README says.
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the tool as another user")
        os.chmod(self.tmp.name, 0o755)
        sticky = os.path.join(self.tmp.name, "sticky")
        scratch = os.path.join(self.tmp.name, "scratch")
        for folder, mode in ((sticky, 0o1777), (scratch, 0o777)):
            os.mkdir(folder)
            os.chmod(folder, mode)
        kernel = os.path.join(self.tmp.name, "kernel")
        with open(kernel, "wb") as f:
            f.write(pseudo_kernel(2000, seed=10))
        image = os.path.join(sticky, "out.bin")
        for path, owner in ((image, 65534), (image + ".elf", 0)):
            with open(path, "wb") as f:
                f.write(b"from before")
            os.chown(path, owner, owner)

        def as_nobody():
            os.setgid(65534)
            os.setuid(65534)

        run = subprocess.run([TOOL, kernel, "-o", image], capture_output=True, text=True, timeout=30,
                             preexec_fn=as_nobody, env=dict(os.environ, TMPDIR=scratch))
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr, "tarvo-image: cannot write %s.elf: Operation not permitted (%s was written)\n"
                         % (image, image))
        self.assertEqual(sorted(os.listdir(sticky)), ["out.bin", "out.bin.elf"])
        self.assertEqual(open(image, "rb").read(2), b"MZ")
        self.assertEqual(open(image + ".elf", "rb").read(), b"from before")
        self.assertEqual(os.listdir(scratch), [])

    def test_ending_signals_clean_up(self):
        # Each signal stops a build held at one of two steps: the linker
        # making its first file in the scratch folder, or the final write
        # opening its second temporary. The run ends by that signal, leaves
        # nothing in TMPDIR or beside IMAGE, and IMAGE and IMAGE.elf as they
        # were; the linker does not go on.
        try:
            OpenGate().close()
        except OSError as e:
            self.skipTest("no fanotify permission events here: %s" % e)
        kernel = os.path.join(self.tmp.name, "kernel")
        with open(kernel, "wb") as f:
            f.write(pseudo_kernel(4096, seed=11))
        steps = ("scratch step", "final write")
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for step in steps:
                with self.subTest(signal=signum.name, step=step):
                    self.interrupt(kernel, step, signum)

    def interrupt(self, kernel, step, signum):
        work = tempfile.mkdtemp(dir=self.tmp.name)
        scratch, out = os.path.join(work, "scratch"), os.path.join(work, "out")
        os.mkdir(scratch)
        os.mkdir(out)
        image = os.path.join(out, "i")
        for path in (image, image + ".elf"):
            with open(path, "wb") as f:
                f.write(b"from before")
        before = snapshot(out)
        gate = OpenGate()
        # Only the tool's scratch folder is opened as a folder in TMPDIR.
        # Watched folders are not listed here while an open is held: the
        # listing would wait for itself.
        if step == "scratch step":
            gate.watch(scratch, folders_too=True)
        else:
            gate.watch(out)
        tool = subprocess.Popen([TOOL, kernel, "-o", image], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, preexec_fn=default_ending_signals, env=dict(os.environ, TMPDIR=scratch))
        held, linker = None, None
        try:
            temporaries = 0
            while held is None:
                pid, path, ticket = gate.next_open()
                if step == "scratch step" and os.path.dirname(path) == scratch:
                    gate.watch(path)  # the tool's scratch folder
                elif step == "scratch step" and pid != tool.pid:
                    # The linker, once it has read payload.bin, makes its output.
                    if os.path.basename(path) != "payload.bin":
                        held, linker = ticket, pid
                elif step == "final write" and pid == tool.pid:
                    temporaries += 1
                    self.assertLessEqual(len(os.path.basename(path)), len("i.elf"), path)
                    if temporaries == 2:
                        held = ticket
                        self.assertEqual(len(os.listdir(out)), 4)
                if held is None:
                    gate.let_through(ticket)
            tool.send_signal(signum)
            # The tool waits for the open that is held; the linker, still
            # held, shows whether the tool let it go on.
            if linker is None:
                gate.let_through(held)
            _, said = tool.communicate(timeout=30)
            if linker is not None:
                self.assertFalse(running(linker), "the linker goes on")
        finally:
            gate.close()
            if tool.poll() is None:
                tool.kill()
                tool.communicate()
        self.assertEqual(tool.returncode, -signum, said)
        self.assertEqual(os.listdir(scratch), [])
        self.assertEqual(snapshot(out), before)

    def test_numbers_are_decimal_or_hexadecimal(self):
        kernel = pseudo_kernel(1000, seed=6)
        for text, value in (("010", 10), ("0x10", 16), ("0X1f", 31)):
            with self.subTest(text):
                built = Built(self.tmp.name, kernel, ["--bss-size", text])
                self.assertEqual(built.run.returncode, 0, built.run.stderr)
                self.assertEqual(word(built.image, built.symbols["extension_table"] + 12), value)

    def test_help_lists_the_test_options_under_their_heading(self):
        run = subprocess.run([TOOL, "--help"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0)
        usage, _, for_tests = run.stdout.partition("For tests:")
        self.assertIn("tarvo-image KERNEL -o IMAGE [--bss-size N]", usage)
        self.assertIn("N is decimal, or hexadecimal after 0x", usage)
        for option in ("--semihosting-console", "--stream FILE", "--unpacked-size N"):
            self.assertIn(option, for_tests)
            self.assertNotIn(option, usage)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
