/*
 * Loads a kernel and compresses it with liblzma. read_kernel fetches the whole file through
 * read_file and looks at its first bytes: an ELF file goes to kernel_from_elf, which flattens its
 * loadable segments into one buffer, and other contents pass through unchanged with a
 * zero-initialised size of 0. compress_payload is a separate step that the caller applies to the
 * resulting bytes. Failures come back as an empty optional with the reason in error.
 */
#include "tools/kernel_payload.h"

#include <elf.h>
#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "tools/elf_file.h"

namespace tarvo {

std::optional<std::vector<uint8_t>> read_file(const std::string &path, std::string &error)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Opening a directory as a stream can succeed on Linux and fail only at the first read, so it
    // is refused by type for a clear message.
    if (S_ISDIR(st.st_mode)) {
        error = path + ": is a directory";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = path + ": read error";
        return std::nullopt;
    }
    return bytes;
}

namespace {

std::optional<kernel_image> kernel_from_elf(std::vector<uint8_t> file, const std::string &path, uint64_t max_size,
                                            std::string &error)
{
    std::string why;
    auto elf = elf_file::parse(std::move(file), why);
    if (!elf) {
        error = path + ": " + why;
        return std::nullopt;
    }
    // Segments at 0x8000 (0x3000 bytes in file and memory) and 0xC000 (0x1000 in file, 0x2400 in
    // memory) give base 0x8000, file_end 0xD000 and memory_end 0xE400. The buffer is then 0x5000
    // bytes with a zeroed gap from 0xB000 to 0xC000, and the zero-initialised size is 0x1400.
    uint64_t base = UINT64_MAX, file_end = 0, memory_end = 0;
    for (const elf_segment &s : elf->segments()) {
        if (s.type != PT_LOAD || s.memory_size == 0)
            continue;
        base = std::min<uint64_t>(base, s.physical_address);
        if (s.file_size != 0)
            file_end = std::max<uint64_t>(file_end, uint64_t(s.physical_address) + s.file_size);
        memory_end = std::max<uint64_t>(memory_end, uint64_t(s.physical_address) + s.memory_size);
    }
    // A 32-bit address cannot reach UINT64_MAX, so that value still means no segment was taken.
    // The second test catches files whose segments only reserve memory.
    if (base == UINT64_MAX || file_end <= base) {
        error = path + ": the ELF file has no loadable bytes";
        return std::nullopt;
    }
    // Segments far apart would otherwise make a zero-filled buffer of up to
    // 4 GiB before the size is looked at.
    if (file_end - base > max_size) {
        error = path + ": the ELF file's loadable bytes span " + std::to_string(file_end - base) +
                " bytes, more than the " + std::to_string(max_size) + " that the image can give the kernel";
        return std::nullopt;
    }
    kernel_image k;
    k.bytes.assign(file_end - base, 0);
    // Where segments overlap, the later one in header order overwrites the earlier.
    for (const elf_segment &s : elf->segments()) {
        if (s.type != PT_LOAD || s.file_size == 0)
            continue;
        std::memcpy(k.bytes.data() + (s.physical_address - base), elf->bytes().data() + s.offset, s.file_size);
    }
    k.zero_initialised_size = memory_end > file_end ? uint32_t(memory_end - file_end) : 0;
    return k;
}

} // namespace

std::optional<kernel_image> read_kernel(const std::string &path, uint64_t max_size, std::string &error)
{
    auto file = read_file(path, error);
    if (!file)
        return std::nullopt;
    if (file->empty()) {
        error = path + ": is empty";
        return std::nullopt;
    }
    if (elf_file::looks_like_elf(*file))
        return kernel_from_elf(std::move(*file), path, max_size, error);
    kernel_image k;
    k.bytes = std::move(*file);
    return k;
}

std::optional<std::vector<uint8_t>> compress_payload(const std::vector<uint8_t> &bytes, std::string &error)
{
    // The filter array below keeps a pointer to this structure, so it has to live until the
    // encoder returns.
    lzma_options_lzma lzma2{};
    if (lzma_lzma_preset(&lzma2, 9) != 0) {
        error = "liblzma does not know preset 9";
        return std::nullopt;
    }
    // A dictionary larger than the input finds nothing more; keeping it
    // at the input's size keeps the encoder's memory in proportion.
    lzma2.dict_size = std::min<uint32_t>(lzma2.dict_size, std::max<uint32_t>(LZMA_DICT_SIZE_MIN, uint32_t(bytes.size())));
    // Order matters: the ARM filter rewrites branch targets first, and LZMA2 must be the last real
    // filter. LZMA_VLI_UNKNOWN ends the list.
    lzma_filter filters[] = {
        {LZMA_FILTER_ARM, nullptr},
        {LZMA_FILTER_LZMA2, &lzma2},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    // Sized for the worst case, because the single-call encoder cannot ask for more room and
    // incompressible input grows slightly. out_pos gives the length used, to which the buffer is
    // then cut.
    std::vector<uint8_t> out(lzma_stream_buffer_bound(bytes.size()));
    size_t out_pos = 0;
    const lzma_ret ret = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, bytes.data(), bytes.size(),
                                                   out.data(), &out_pos, out.size());
    if (ret != LZMA_OK) {
        error = "compression failed (liblzma error " + std::to_string(int(ret)) + ")";
        return std::nullopt;
    }
    out.resize(out_pos);
    return out;
}

} // namespace tarvo
