// Checks of a linked boot image: its raw bytes against the layout of the
// boot header, the PE/COFF header and extension_table, and the build check
// that the image is position independent ARM code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/elf_file.h"

namespace tarvo {

// The file image from the linked ELF: every allocated section with
// contents at its link address, zeros in between, up to data_end.
std::vector<uint8_t> raw_image_from_elf(const elf_file &elf, std::string &error);

// The build check: no relocation that would need the load address (an
// absolute one) outside the 10 words of global_offset_table, and no Thumb
// code. Needs the ELF linked with --emit-relocs. One line per finding.
std::vector<std::string> check_position_independence(const elf_file &elf);

// The header fields, file size, extension_table and unpacked_size_trailer
// as the layout lays them down. One line per finding.
std::vector<std::string> check_layout(const std::vector<uint8_t> &image, const elf_file &elf,
                                      uint32_t unpacked_size, uint32_t kernel_bss_size);

} // namespace tarvo
