#!/usr/bin/env python3
"""Builds an image whose unpacked_size_trailer lies PAD bytes off the word
grid: the payload is an XZ stream of KERNEL (check CRC32, ARM branch filter,
LZMA2), a whole number of words long, followed by PAD bytes that the
decoder never reads.

unaligned_trailer_image.py TARVO_IMAGE KERNEL PAD IMAGE [tarvo-image options]"""
import lzma
import subprocess
import sys

tool, kernel, pad, image, *options = sys.argv[1:]
with open(kernel, "rb") as f:
    data = f.read()
stream = lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32,
                       filters=[{"id": lzma.FILTER_ARM}, {"id": lzma.FILTER_LZMA2, "preset": 6}])
stream_path = image + ".xz"
with open(stream_path, "wb") as f:
    f.write(stream + b"\xa5" * int(pad))
subprocess.run([tool, "--stream", stream_path, "--unpacked-size", str(len(data)), "-o", image, *options],
               check=True)
