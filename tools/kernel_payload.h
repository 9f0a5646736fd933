// The kernel as tarvo-image takes it (raw binary or ELF) and its
// compression into the payload stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct kernel_image {
    std::vector<uint8_t> bytes;       // what is unpacked at the run address
    uint32_t zero_initialised_size = 0;
};

// Reads KERNEL. An ELF file gives its loadable bytes (segments placed by
// their load addresses, gaps zero-filled) and its zero-initialised size
// (memory beyond the last file byte); anything else is a raw binary.
// Empty result with error set when the file is missing, unreadable, empty
// or a broken ELF file, or when an ELF file's loadable bytes would span more
// than max_size bytes (refused before that much memory is filled).
std::optional<kernel_image> read_kernel(const std::string &path, uint64_t max_size, std::string &error);

// One XZ stream: check CRC32, the ARM branch filter, LZMA2 at preset 9.
std::optional<std::vector<uint8_t>> compress_payload(const std::vector<uint8_t> &bytes, std::string &error);

// Whole file contents; empty result with error set when it cannot be read.
std::optional<std::vector<uint8_t>> read_file(const std::string &path, std::string &error);

} // namespace tarvo
