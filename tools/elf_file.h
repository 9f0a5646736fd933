// Reading 32-bit little-endian ELF files: the kernel given to tarvo-image
// and the image that it links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct elf_section {
    std::string name;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t address = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
};

struct elf_segment {
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t physical_address = 0;
    uint32_t file_size = 0;
    uint32_t memory_size = 0;
};

struct elf_symbol {
    std::string name;
    uint32_t value = 0;
    uint32_t size = 0;
    uint8_t type = 0;
    uint16_t section = 0;
};

struct elf_relocation {
    uint32_t offset = 0;   // link address of the patched place
    uint32_t type = 0;
    std::string symbol;
};

class elf_file {
public:
    // Empty when bytes is no 32-bit little-endian ELF file; error says why.
    static std::optional<elf_file> parse(std::vector<uint8_t> bytes, std::string &error);
    static bool looks_like_elf(const std::vector<uint8_t> &bytes);
    // Why the first size bytes of a file are no 32-bit little-endian ELF
    // header; empty when they are one.
    static std::string header_problem(const uint8_t *bytes, size_t size);
    // One program header table entry (at least sizeof(Elf32_Phdr) bytes).
    static elf_segment program_header(const uint8_t *entry);

    const std::vector<uint8_t> &bytes() const { return bytes_; }
    uint16_t machine() const { return machine_; }
    const std::vector<elf_section> &sections() const { return sections_; }
    const std::vector<elf_segment> &segments() const { return segments_; }
    const std::vector<elf_symbol> &symbols() const { return symbols_; }
    // Relocations that patch allocated sections (what ends up in memory).
    const std::vector<elf_relocation> &relocations() const { return relocations_; }

    std::optional<uint32_t> symbol_value(const std::string &name) const;

private:
    std::vector<uint8_t> bytes_;
    uint16_t machine_ = 0;
    std::vector<elf_section> sections_;
    std::vector<elf_segment> segments_;
    std::vector<elf_symbol> symbols_;
    std::vector<elf_relocation> relocations_;
};

uint32_t read_le32(const uint8_t *p);
uint16_t read_le16(const uint8_t *p);

} // namespace tarvo
