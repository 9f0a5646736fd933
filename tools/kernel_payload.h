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

// Reads KERNEL, a regular file. An ELF file for ARM gives its loadable bytes
// (segments placed by their load addresses, gaps zero-filled) and its
// zero-initialised size (memory beyond the last file byte); anything else
// is a raw binary. Empty result with error set when the file is missing,
// not a regular file, unreadable, empty, a broken ELF file, one for
// another machine, one that is no executable, one whose loadable segments
// overlap in memory or share file bytes, or when what it gives would be
// more than max_size bytes:
// no more than max_size bytes of it are read (only the headers and the
// loadable bytes of an ELF file).
std::optional<kernel_image> read_kernel(const std::string &path, uint64_t max_size, std::string &error);

// One XZ stream: check CRC32, the ARM branch filter, LZMA2 at preset 9.
std::optional<std::vector<uint8_t>> compress_payload(const std::vector<uint8_t> &bytes, std::string &error);

// Whole contents of a regular file of at most max_size bytes (no more is
// read); empty result with error set otherwise, or when it cannot be read.
std::optional<std::vector<uint8_t>> read_file(const std::string &path, std::string &error,
                                              uint64_t max_size = UINT64_MAX);

} // namespace tarvo
