"""Sections and symbols of a 32-bit little-endian ELF file, read with the
standard library alone, for the Python tests and build steps that look into
the linked image and test programs."""
import struct

SHT_PROGBITS = 1
SHT_SYMTAB = 2


class ElfFile:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        if self.data[:4] != b"\x7fELF" or self.data[4] != 1 or self.data[5] != 1:
            raise SystemExit("%s: not a 32-bit little-endian ELF file" % path)
        shoff, = struct.unpack_from("<I", self.data, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", self.data, 0x2E)
        # (name, type, flags, address, offset, size, link, info, align, entsize)
        self.sections = [struct.unpack_from("<IIIIIIIIII", self.data, shoff + i * shentsize)
                         for i in range(shnum)]

    def symbol_entries(self):
        """Yields (name, value, size, info) for every symbol-table entry."""
        for section in self.sections:
            if section[1] != SHT_SYMTAB:
                continue
            strtab = self.sections[section[6]][4]
            for at in range(section[4], section[4] + section[5], 16):
                name, value, size, info = struct.unpack_from("<IIIB", self.data, at)
                end = self.data.index(b"\0", strtab + name)
                yield self.data[strtab + name:end].decode(), value, size, info

    def symbol_values(self):
        """Name -> value of every symbol."""
        return {name: value for name, value, _size, _info in self.symbol_entries()}
