#include "tools/elf_file.h"

#include <elf.h>

#include <cstring>

namespace tarvo {

// Each byte is widened before its shift, since a plain uint8_t would promote to int and a top byte
// of 0x80 or more would reach the sign bit. The bytes 4D 5A 25 E2 give 0xE2255A4D on a host of
// either byte order, at any alignment.
uint32_t read_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t read_le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

bool elf_file::looks_like_elf(const std::vector<uint8_t> &bytes)
{
    // The size test must come first, as memcmp reads four bytes.
    return bytes.size() >= 4 && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
}

std::string elf_file::header_problem(const uint8_t *bytes, size_t size)
{
    if (size < sizeof(Elf32_Ehdr) || std::memcmp(bytes, ELFMAG, SELFMAG) != 0)
        return "not an ELF file";
    if (bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB)
        return "not a 32-bit little-endian ELF file";
    return {};
}

elf_segment elf_file::program_header(const uint8_t *p)
{
    elf_segment s;
    s.type = read_le32(p + offsetof(Elf32_Phdr, p_type));
    s.offset = read_le32(p + offsetof(Elf32_Phdr, p_offset));
    s.physical_address = read_le32(p + offsetof(Elf32_Phdr, p_paddr));
    s.file_size = read_le32(p + offsetof(Elf32_Phdr, p_filesz));
    s.memory_size = read_le32(p + offsetof(Elf32_Phdr, p_memsz));
    return s;
}

namespace {

bool in_bounds(const std::vector<uint8_t> &b, uint64_t offset, uint64_t size)
{
    // Written as a subtraction so that offset + size cannot wrap. In a file of 100 bytes, offset
    // 90 with size 20 fails because only 10 bytes remain; offset 100 with size 0 passes.
    return offset <= b.size() && size <= b.size() - offset;
}

std::string string_at(const std::vector<uint8_t> &b, const elf_section &table, uint32_t index)
{
    if (index >= table.size || !in_bounds(b, table.offset, table.size))
        return {};
    const char *start = reinterpret_cast<const char *>(b.data() + table.offset + index);
    // The length is capped at the end of the table, so a last string without a terminator is cut
    // there instead of being read past it.
    return std::string(start, strnlen(start, table.size - index));
}

} // namespace

std::optional<elf_file> elf_file::parse(std::vector<uint8_t> bytes, std::string &error)
{
    elf_file f;
    f.bytes_ = std::move(bytes);
    const auto &b = f.bytes_;
    const std::string header_error = header_problem(b.data(), b.size());
    if (!header_error.empty()) {
        error = header_error;
        return std::nullopt;
    }
    const uint8_t *h = b.data();
    f.machine_ = read_le16(h + offsetof(Elf32_Ehdr, e_machine));
    const uint32_t phoff = read_le32(h + offsetof(Elf32_Ehdr, e_phoff));
    const uint32_t shoff = read_le32(h + offsetof(Elf32_Ehdr, e_shoff));
    const uint16_t phentsize = read_le16(h + offsetof(Elf32_Ehdr, e_phentsize));
    const uint16_t phnum = read_le16(h + offsetof(Elf32_Ehdr, e_phnum));
    const uint16_t shentsize = read_le16(h + offsetof(Elf32_Ehdr, e_shentsize));
    const uint16_t shnum = read_le16(h + offsetof(Elf32_Ehdr, e_shnum));
    const uint16_t shstrndx = read_le16(h + offsetof(Elf32_Ehdr, e_shstrndx));

    if (phnum != 0 && (phentsize < sizeof(Elf32_Phdr) || !in_bounds(b, phoff, uint64_t(phnum) * phentsize))) {
        error = "ELF program headers lie outside the file";
        return std::nullopt;
    }
    for (unsigned i = 0; i < phnum; ++i) {
        const elf_segment s = program_header(h + phoff + i * phentsize);
        if (s.type == PT_LOAD && !in_bounds(b, s.offset, s.file_size)) {
            error = "an ELF segment lies outside the file";
            return std::nullopt;
        }
        f.segments_.push_back(s);
    }

    if (shnum != 0 && (shentsize < sizeof(Elf32_Shdr) || !in_bounds(b, shoff, uint64_t(shnum) * shentsize))) {
        error = "ELF section headers lie outside the file";
        return std::nullopt;
    }
    for (unsigned i = 0; i < shnum; ++i) {
        const uint8_t *p = h + shoff + i * shentsize;
        elf_section s;
        s.type = read_le32(p + offsetof(Elf32_Shdr, sh_type));
        s.flags = read_le32(p + offsetof(Elf32_Shdr, sh_flags));
        s.address = read_le32(p + offsetof(Elf32_Shdr, sh_addr));
        s.offset = read_le32(p + offsetof(Elf32_Shdr, sh_offset));
        s.size = read_le32(p + offsetof(Elf32_Shdr, sh_size));
        s.link = read_le32(p + offsetof(Elf32_Shdr, sh_link));
        s.info = read_le32(p + offsetof(Elf32_Shdr, sh_info));
        if (s.type != SHT_NOBITS && !in_bounds(b, s.offset, s.size)) {
            error = "an ELF section lies outside the file";
            return std::nullopt;
        }
        f.sections_.push_back(s);
    }
    if (shstrndx < f.sections_.size()) {
        const elf_section names = f.sections_[shstrndx];
        for (unsigned i = 0; i < shnum; ++i)
            f.sections_[i].name = string_at(b, names, read_le32(h + shoff + i * shentsize));
    }

    for (const elf_section &s : f.sections_) {
        if (s.type != SHT_SYMTAB || s.link >= f.sections_.size())
            continue;
        const elf_section &strings = f.sections_[s.link];
        for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= s.size; off += sizeof(Elf32_Sym)) {
            const uint8_t *p = h + s.offset + off;
            elf_symbol sym;
            sym.name = string_at(b, strings, read_le32(p + offsetof(Elf32_Sym, st_name)));
            sym.value = read_le32(p + offsetof(Elf32_Sym, st_value));
            sym.size = read_le32(p + offsetof(Elf32_Sym, st_size));
            sym.type = ELF32_ST_TYPE(p[offsetof(Elf32_Sym, st_info)]);
            sym.section = read_le16(p + offsetof(Elf32_Sym, st_shndx));
            f.symbols_.push_back(sym);
        }
    }

    for (const elf_section &s : f.sections_) {
        if ((s.type != SHT_REL && s.type != SHT_RELA) || s.info >= f.sections_.size())
            continue;
        if ((f.sections_[s.info].flags & SHF_ALLOC) == 0)
            continue;
        const uint32_t entry = s.type == SHT_REL ? sizeof(Elf32_Rel) : sizeof(Elf32_Rela);
        for (uint32_t off = 0; off + entry <= s.size; off += entry) {
            const uint8_t *p = h + s.offset + off;
            const uint32_t info = read_le32(p + 4);
            elf_relocation r;
            r.offset = read_le32(p);
            r.type = ELF32_R_TYPE(info);
            const uint32_t index = ELF32_R_SYM(info);
            if (index < f.symbols_.size())
                r.symbol = f.symbols_[index].name;
            f.relocations_.push_back(r);
        }
    }
    return f;
}

std::optional<uint32_t> elf_file::symbol_value(const std::string &name) const
{
    // With duplicate names the first in table order wins. A symbol whose value is 0 still differs
    // from a missing one, which gives nullopt.
    for (const elf_symbol &s : symbols_)
        if (s.name == name)
            return s.value;
    return std::nullopt;
}

} // namespace tarvo
