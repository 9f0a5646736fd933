/*
 * Flattens a linked ELF file into the bytes of the boot image and tests both forms.
 * raw_image_from_elf has to run first, as check_layout compares its result with fixed header
 * values and with values worked out from linker symbols. check_position_independence works on the
 * ELF alone, through its relocations, symbols and section names. The two checks collect their
 * complaints as text and carry on, so one run shows many problems and an empty vector means a
 * pass; raw_image_from_elf instead stops at the first problem, with an empty image and a message
 * in error.
 */
#include "tools/image_check.h"

#include <elf.h>

#include <cstdio>
#include <cstring>

namespace tarvo {

namespace {

// Counted in 32-bit words, so the range open to absolute addresses is 40 bytes long.
constexpr uint32_t global_offset_table_words = 10;

// Relocation types that <elf.h> knows under older names only.
constexpr uint32_t reloc_ldr_pc_g0 = 4;
constexpr uint32_t reloc_thm_jump11 = 102;
constexpr uint32_t reloc_thm_jump8 = 103;

std::string hex(uint32_t v)
{
    // The longest result, 0x and eight digits with the terminator, takes 11 bytes.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// Relocation types that are resolved relative to the place they patch.
bool is_pc_relative(uint32_t type)
{
    // R_ARM_NONE and R_ARM_V4BX are listed although they compute no relative address: neither
    // needs the load address, which is what the caller wants to know. A type that is neither here
    // nor in the group range below gets reported, so support for a further type has to be added
    // explicitly.
    switch (type) {
    case R_ARM_NONE:
    case R_ARM_PC24:
    case R_ARM_REL32:
    case reloc_ldr_pc_g0:
    case R_ARM_CALL:
    case R_ARM_JUMP24:
    case R_ARM_V4BX:
    case R_ARM_PREL31:
    case R_ARM_MOVW_PREL_NC:
    case R_ARM_MOVT_PREL:
        return true;
    default:
        // The group relocations ALU_PC_G0_NC .. LDC_PC_G2.
        return type >= R_ARM_ALU_PC_G0_NC && type <= R_ARM_LDC_PC_G2;
    }
}

// Absolute and PC-relative Thumb types are listed alike, since the objection is to the instruction
// set and not to how the address is formed.
bool is_thumb_relocation(uint32_t type)
{
    switch (type) {
    case R_ARM_THM_ABS5:
    case R_ARM_THM_PC8:
    case R_ARM_THM_PC22:
    case R_ARM_THM_SWI8:
    case R_ARM_THM_XPC22:
    case R_ARM_THM_JUMP24:
    case R_ARM_THM_MOVW_ABS_NC:
    case R_ARM_THM_MOVT_ABS:
    case R_ARM_THM_MOVW_PREL_NC:
    case R_ARM_THM_MOVT_PREL:
    case R_ARM_THM_JUMP19:
    case R_ARM_THM_JUMP6:
    case R_ARM_THM_ALU_PREL_11_0:
    case R_ARM_THM_PC12:
    case reloc_thm_jump11:
    case reloc_thm_jump8:
        return true;
    default:
        return false;
    }
}

// Compares little-endian fields of the image with expected values and adds one line per mismatch.
// It holds references to the image and the findings, so both must outlive it, and check_layout can
// add its own lines to the same vector between calls.
class field_checker {
public:
    field_checker(const std::vector<uint8_t> &image, std::vector<std::string> &findings)
        : image_(image), findings_(findings) {}

    void word(uint32_t offset, uint32_t expected, const char *what) { field(offset, 4, expected, what); }
    void half(uint32_t offset, uint16_t expected, const char *what) { field(offset, 2, expected, what); }

private:
    void field(uint32_t offset, uint32_t width, uint32_t expected, const char *what)
    {
        // The sum is made in 64 bits so that an offset such as 0xFFFFFFFE does not wrap to a small
        // number and pass. Returning here keeps the read below inside the image; a short image
        // thus gives one finding per field it lacks.
        if (uint64_t(offset) + width > image_.size()) {
            findings_.push_back(std::string(what) + " at " + hex(offset) + " lies beyond the file");
            return;
        }
        const uint32_t value = width == 4 ? read_le32(&image_[offset]) : read_le16(&image_[offset]);
        if (value != expected)
            findings_.push_back(std::string(what) + " at " + hex(offset) + " is " + hex(value) + ", not " + hex(expected));
    }

    const std::vector<uint8_t> &image_;
    std::vector<std::string> &findings_;
};

} // namespace

std::vector<uint8_t> raw_image_from_elf(const elf_file &elf, std::string &error)
{
    const auto end = elf.symbol_value("data_end");
    if (!end) {
        error = "the linked image has no data_end symbol";
        return {};
    }
    // Link addresses serve directly as offsets into this buffer, so data_end is both the end
    // address and the size. The zero fill supplies the gaps between sections.
    std::vector<uint8_t> image(*end, 0);
    for (const elf_section &s : elf.sections()) {
        // Empty sections are skipped before the range test, so one placed past data_end does no
        // harm. SHT_NOBITS sections have no bytes to copy.
        if ((s.flags & SHF_ALLOC) == 0 || s.type == SHT_NOBITS || s.size == 0)
            continue;
        if (uint64_t(s.address) + s.size > image.size()) {
            error = "section " + s.name + " lies beyond the end of the initialised data";
            return {};
        }
        // The source range was already checked against the file by elf_file::parse; only the
        // destination needed the test above.
        std::memcpy(image.data() + s.address, elf.bytes().data() + s.offset, s.size);
    }
    return image;
}

std::vector<std::string> check_position_independence(const elf_file &elf)
{
    std::vector<std::string> findings;
    const auto got = elf.symbol_value("global_offset_table");
    if (!got)
        findings.push_back("no global_offset_table symbol");
    // Without the symbol this range starts at 0 and means nothing, so the loop also tests got and
    // then reports every R_ARM_ABS32. With the table at 0x2000 the end is 0x2028: a word at 0x2024
    // is accepted, one at 0x2028 is not.
    const uint32_t got_start = got.value_or(0);
    const uint32_t got_end = got_start + global_offset_table_words * 4;

    // Tells an image that has no offending relocations from one linked without any being kept,
    // which would otherwise pass unexamined.
    bool any_relocation = false;
    for (const elf_relocation &r : elf.relocations()) {
        any_relocation = true;
        const std::string where = hex(r.offset) + (r.symbol.empty() ? "" : " (" + r.symbol + ")");
        // Thumb is tested first because is_pc_relative knows none of these types, and they would
        // be reported as needing the load address instead.
        if (is_thumb_relocation(r.type))
            findings.push_back("Thumb relocation type " + std::to_string(r.type) + " at " + where);
        else if (r.type == R_ARM_ABS32) {
            if (!got || r.offset < got_start || r.offset >= got_end)
                findings.push_back("absolute address outside global_offset_table at " + where);
        } else if (!is_pc_relative(r.type))
            findings.push_back("relocation type " + std::to_string(r.type) + " that needs the load address at " + where);
    }
    if (!any_relocation)
        findings.push_back("no relocations recorded: the image must be linked with --emit-relocs");

    for (const elf_symbol &s : elf.symbols()) {
        // ARM ELF files mark the start of Thumb code with the mapping symbol $t, optionally
        // followed by a dot and a suffix. rfind from position 0 is a prefix test: $t.3 matches,
        // $table does not. Function symbols carry the Thumb state in bit 0, so a value of 0x1235
        // is reported as a function at 0x1234.
        if (s.name == "$t" || s.name.rfind("$t.", 0) == 0)
            findings.push_back("Thumb code at " + hex(s.value));
        else if (s.type == STT_FUNC && (s.value & 1) != 0)
            findings.push_back("Thumb function " + s.name + " at " + hex(s.value & ~1u));
    }
    // Address slots in these sections would lie outside global_offset_table. An empty section is
    // accepted, as it adds nothing to the image.
    for (const elf_section &s : elf.sections()) {
        if ((s.flags & SHF_ALLOC) != 0 && (s.name == ".got" || s.name == ".got.plt" || s.name == ".dynamic") && s.size != 0)
            findings.push_back("the image has a " + s.name + " section");
    }
    return findings;
}

std::vector<std::string> check_layout(const std::vector<uint8_t> &image, const elf_file &elf,
                                      uint32_t unpacked_size, uint32_t kernel_bss_size)
{
    std::vector<std::string> findings;
    // Records a missing symbol and returns 0 so that the lookups continue and all missing names
    // are listed together.
    auto symbol = [&](const char *name) {
        const auto v = elf.symbol_value(name);
        if (!v)
            findings.push_back(std::string("the linked image has no ") + name + " symbol");
        return v.value_or(0);
    };
    const uint32_t data_start = symbol("data_start");
    const uint32_t data_end = symbol("data_end");
    const uint32_t extension_table = symbol("extension_table");
    const uint32_t trailer = symbol("unpacked_size_trailer");
    const uint32_t entry = symbol("uefi_image_entry");
    const uint32_t boot_entry = symbol("boot_entry");
    const uint32_t heap_end = symbol("decompressor_heap_end");
    // Going on with zeros in place of addresses would bury the real cause under mismatches that
    // follow from it.
    if (!findings.empty())
        return findings;

    field_checker f(image, findings);
    if (image.size() != data_end)
        findings.push_back("file size " + hex(uint32_t(image.size())) + " is not the end of the initialised data " + hex(data_end));

    // boot_header
    f.word(0x00, 0xE2255A4D, "MZ word");
    f.word(0x04, 0xE2255A4D, "repeated MZ word");
    // Covers the words from 0x08 to 0x1C.
    for (uint32_t o = 0x08; o < 0x20; o += 4)
        f.word(o, 0xE1A00000, "header no-op");
    // An ARM branch counts words from its own address plus 8. The offset field 0x3F6 gives 0x20 +
    // 8 + 0x3F6 * 4 = 0x1000, which is why boot_entry is held to that address: moving it means
    // changing this word too.
    f.word(0x20, 0xEA0003F6, "branch to boot_entry");
    if (boot_entry != 0x1000)
        findings.push_back("boot_entry is at " + hex(boot_entry) + ", not 0x1000");
    f.word(0x24, 0x016F2818, "IMAGE_MAGIC");
    f.word(0x28, 0, "start address");
    f.word(0x2C, data_end, "end address");
    f.word(0x30, 0x04030201, "ENDIAN_MARKER");
    f.word(0x34, 0x45454545, "EXTENSION_TABLE_MARKER");
    f.word(0x38, extension_table, "extension_table offset");
    // The PE signature checked below stands at this offset.
    f.word(0x3C, 0x40, "e_lfanew");

    // PE/COFF header
    const uint32_t text_size = data_start - 0x1000;
    // The raw size covers only bytes present in the file, while the virtual size runs on to
    // decompressor_heap_end and so takes in memory without file contents.
    const uint32_t data_raw = data_end - data_start;
    // Rounded up to a multiple of 0x200: a span of 0x1234 becomes 0x1433 after the addition and
    // 0x1400 after the mask.
    const uint32_t data_virtual = (heap_end - data_start + 0x1FF) & ~0x1FFu;
    f.word(0x40, 0x00004550, "PE signature");
    f.half(0x44, 0x01C2, "Machine");
    f.half(0x46, 2, "NumberOfSections");
    f.word(0x48, 0, "TimeDateStamp");
    f.word(0x4C, 0, "PointerToSymbolTable");
    f.word(0x50, 0, "NumberOfSymbols");
    // The optional header starts at 0x58, so this size puts the section table at 0x58 + 0x90 =
    // 0xE8, the offset of the first row below.
    f.half(0x54, 0x90, "SizeOfOptionalHeader");
    f.half(0x56, 0x0306, "Characteristics");
    f.half(0x58, 0x010B, "optional header Magic");
    f.half(0x5A, 0x1402, "linker version");
    f.word(0x5C, text_size, "SizeOfCode");
    f.word(0x60, data_virtual, "SizeOfInitializedData");
    f.word(0x64, 0, "SizeOfUninitializedData");
    f.word(0x68, entry, "AddressOfEntryPoint");
    f.word(0x6C, 0x1000, "BaseOfCode");
    f.word(0x70, data_start, "BaseOfData");
    f.word(0x74, 0, "ImageBase");
    f.word(0x78, 0x1000, "SectionAlignment");
    f.word(0x7C, 0x200, "FileAlignment");
    f.word(0x80, 0, "operating system version");
    f.word(0x84, 1, "image version");
    f.word(0x88, 0, "subsystem version");
    f.word(0x8C, 0, "Win32VersionValue");
    f.word(0x90, data_start + data_virtual, "SizeOfImage");
    f.word(0x94, 0x1000, "SizeOfHeaders");
    f.word(0x98, 0, "CheckSum");
    f.half(0x9C, 10, "Subsystem");
    f.half(0x9E, 0, "DllCharacteristics");
    for (uint32_t o = 0xA0; o < 0xB4; o += 4)
        f.word(o, 0, "stack, heap and loader field");
    // Six directories of 8 bytes fill 0xB8 up to 0xE8, the range of the loop that follows. A
    // change to the count moves the section table.
    f.word(0xB4, 6, "NumberOfRvaAndSizes");
    for (uint32_t o = 0xB8; o < 0xE8; o += 4)
        f.word(o, 0, "data directory");
    // Expected values for one section header; at is its offset in the image, and the eight-byte
    // name is compared as two little-endian words.
    struct section_row {
        uint32_t at;
        uint32_t name_low, name_high, virtual_size, address, raw_size, characteristics;
    };
    // Rows are 40 bytes apart, 0xE8 and 0x110, and the second ends at 0x138, where the check of
    // the no-ops takes over.
    const section_row rows[] = {
        {0xE8, 0x7865742E, 0x74, text_size, 0x1000, text_size, 0x60000020},
        {0x110, 0x7461642E, 0x61, data_virtual, data_start, data_raw, 0xC0000040},
    };
    for (const section_row &r : rows) {
        f.word(r.at + 0, r.name_low, "section name");
        f.word(r.at + 4, r.name_high, "section name");
        f.word(r.at + 8, r.virtual_size, "section VirtualSize");
        f.word(r.at + 12, r.address, "section VirtualAddress");
        f.word(r.at + 16, r.raw_size, "section SizeOfRawData");
        // The file pointer is expected to equal the virtual address, so sections lie at the same
        // offsets in the file as in memory.
        f.word(r.at + 20, r.address, "section PointerToRawData");
        for (uint32_t o = 24; o < 36; o += 4)
            f.word(r.at + o, 0, "section relocation and line-number fields");
        f.word(r.at + 36, r.characteristics, "section Characteristics");
    }
    // These two tests hold the linker's symbols to the FileAlignment and SectionAlignment that the
    // header declares.
    if (data_raw % 0x200 != 0)
        findings.push_back("the initialised data's raw size " + hex(data_raw) + " is not a multiple of 0x200");
    if (data_start % 0x1000 != 0)
        findings.push_back("the initialised data does not start on a 4 KB boundary");
    f.word(0x138, 0xE320F000, "no-op after the section table");
    f.word(0x13C, 0xE320F000, "no-op after the section table");
    // Stops at the end of a short image, and after the first nonzero byte, so that misplaced data
    // does not produce thousands of lines.
    for (uint32_t o = 0x140; o < 0x1000 && o < image.size(); ++o)
        if (image[o] != 0) {
            findings.push_back("header byte at " + hex(o) + " is not zero");
            break;
        }

    // extension_table
    if (extension_table % 4 != 0)
        findings.push_back("extension_table is not on a 4-byte boundary");
    // The length of 6 matches the six words at +0 to +20; the zero word at +24 closes the table.
    f.word(extension_table + 0, 6, "extension_table entry length");
    f.word(extension_table + 4, 0x58515644, "extension_table tag \"DVQX\"");
    f.word(extension_table + 8, trailer, "extension_table trailer offset");
    f.word(extension_table + 12, kernel_bss_size, "extension_table kernel zero-initialised size");
    f.word(extension_table + 16, 0x8000, "extension_table KERNEL_OFFSET_IN_RAM");
    f.word(extension_table + 20, 0x10000, "extension_table DECOMPRESSOR_HEAP_SIZE");
    f.word(extension_table + 24, 0, "extension_table end");

    // unpacked_size_trailer, read byte by byte
    if (uint64_t(trailer) + 4 > image.size())
        findings.push_back("unpacked_size_trailer lies beyond the file");
    else if (read_le32(&image[trailer]) != unpacked_size)
        findings.push_back("unpacked_size_trailer reads " + hex(read_le32(&image[trailer])) + ", not " + hex(unpacked_size));
    return findings;
}

} // namespace tarvo
