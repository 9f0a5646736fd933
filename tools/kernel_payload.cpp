#include "tools/kernel_payload.h"

#include <elf.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tools/elf_file.h"

namespace tarvo {

namespace {

constexpr uint64_t four_gib = uint64_t(1) << 32;

std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Why st is no file to read a kernel or a stream from; empty when it is one.
std::string not_regular(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return "is a directory";
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    return {};
}

std::string more_than(uint64_t max_size)
{
    return "is more than " + std::to_string(max_size) + " bytes, the most that the image can take";
}

// A regular file open for reading. Anything else is refused before it is
// opened: the open of a FIFO blocks, a device may never end.
class input_file {
public:
    static std::optional<input_file> open(const std::string &path, std::string &error)
    {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            error = path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        std::string why = not_regular(st);
        if (!why.empty()) {
            error = path + ": " + why;
            return std::nullopt;
        }
        // Not blocking either on a FIFO put in its place since the stat.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = path + ": cannot be read (" + std::strerror(errno) + ")";
            return std::nullopt;
        }
        if (fstat(fd, &st) != 0 || !(why = not_regular(st)).empty()) {
            error = path + ": " + (why.empty() ? std::string(std::strerror(errno)) : why);
            close(fd);
            return std::nullopt;
        }
        return input_file(fd, uint64_t(st.st_size));
    }

    input_file(input_file &&other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    input_file(const input_file &) = delete;
    input_file &operator=(const input_file &) = delete;
    ~input_file()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    uint64_t size() const { return size_; }

    // Up to size bytes at offset; how many were read, or -1 with errno set.
    int64_t read_at(uint64_t offset, void *dest, size_t size) const
    {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pread(fd_, static_cast<uint8_t *>(dest) + done, size - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            done += size_t(n);
        }
        return int64_t(done);
    }

    bool read_exactly(uint64_t offset, void *dest, size_t size) const
    {
        return read_at(offset, dest, size) == int64_t(size);
    }

    // From the start, at most limit bytes: a file that grows while it is
    // read stops at the limit all the same.
    bool read_up_to(uint64_t limit, std::vector<uint8_t> &out) const
    {
        out.clear();
        size_t chunk = size_t(1) << 16;
        while (out.size() < limit) {
            const size_t at = out.size();
            const size_t want = size_t(std::min<uint64_t>(chunk, limit - at));
            out.resize(at + want);
            const int64_t n = read_at(at, out.data() + at, want);
            if (n < 0)
                return false;
            out.resize(at + size_t(n));
            if (size_t(n) < want)
                break; // the end of the file
            chunk = std::min<size_t>(chunk * 2, size_t(1) << 24);
        }
        return true;
    }

private:
    input_file(int fd, uint64_t size) : fd_(fd), size_(size) {}

    int fd_ = -1;
    uint64_t size_ = 0;
};

std::string read_error(const std::string &path)
{
    return path + ": read error (" + std::string(errno ? std::strerror(errno) : "the file ended early") + ")";
}

bool in_file(const input_file &f, uint64_t offset, uint64_t size)
{
    return offset <= f.size() && size <= f.size() - offset;
}

// Why a loadable segment cannot be placed; empty when it can.
std::string segment_problem(const elf_segment &s)
{
    const std::string where = "the ELF segment at " + hex(s.physical_address);
    if (s.file_size > s.memory_size)
        return where + " has " + std::to_string(s.file_size) + " file bytes, more than its " +
               std::to_string(s.memory_size) + " bytes in memory";
    if (uint64_t(s.physical_address) + s.file_size > four_gib)
        return where + " with " + std::to_string(s.file_size) + " file bytes crosses 4 GiB";
    if (uint64_t(s.physical_address) + s.memory_size > four_gib)
        return "the zero-initialised data of " + where + " (" + std::to_string(s.memory_size - s.file_size) +
               " bytes) runs past 4 GiB";
    return {};
}

// Why an ELF file of this type is no kernel; empty when it is one. A
// kernel is an executable, linked for its load addresses (ET_EXEC) or
// position independent (ET_DYN); either is placed by its load addresses.
std::string type_problem(uint16_t type)
{
    if (type == ET_EXEC || type == ET_DYN)
        return {};
    const std::string number = std::to_string(type);
    const std::string what = type == ET_REL    ? "a relocatable object (ELF type " + number + ")"
                             : type == ET_CORE ? "a core file (ELF type " + number + ")"
                                               : "an ELF file of type " + number;
    return what + ", not an executable (type " + std::to_string(ET_EXEC) + " or " + std::to_string(ET_DYN) + ")";
}

struct numbered_segment {
    unsigned header = 0; // its entry in the program header table
    elf_segment segment;
};

struct byte_range {
    uint64_t start = 0;
    uint64_t size = 0;
};

// Two segments whose ranges overlap, the one with the lower header first;
// nothing when no two do. Ranges of no bytes overlap nothing. In the order
// of their starts, a range overlaps an earlier one exactly when it starts
// before the furthest end so far.
std::optional<std::pair<const numbered_segment *, const numbered_segment *>>
overlapping_pair(const std::vector<numbered_segment> &segments, byte_range (*range)(const elf_segment &))
{
    std::vector<const numbered_segment *> by_start;
    for (const numbered_segment &s : segments)
        if (range(s.segment).size != 0)
            by_start.push_back(&s);
    std::sort(by_start.begin(), by_start.end(), [range](const numbered_segment *a, const numbered_segment *b) {
        const uint64_t a_start = range(a->segment).start, b_start = range(b->segment).start;
        return a_start != b_start ? a_start < b_start : a->header < b->header;
    });
    const numbered_segment *furthest = nullptr;
    uint64_t furthest_end = 0;
    for (const numbered_segment *s : by_start) {
        const byte_range r = range(s->segment);
        if (furthest != nullptr && r.start < furthest_end) {
            if (s->header < furthest->header)
                return std::make_pair(s, furthest);
            return std::make_pair(furthest, s);
        }
        if (r.start + r.size > furthest_end) {
            furthest = s;
            furthest_end = r.start + r.size;
        }
    }
    return std::nullopt;
}

// Why the segments cannot all be placed, each file byte read once into its
// one place: empty when no two overlap in memory or share file bytes.
// Overlapping, the bytes placed would depend on the order of the headers.
std::string overlap_problem(const std::vector<numbered_segment> &segments)
{
    const struct {
        byte_range (*range)(const elf_segment &);
        const char *verb;
    } views[] = {
        {[](const elf_segment &s) { return byte_range{s.physical_address, s.memory_size}; }, "overlap in memory"},
        {[](const elf_segment &s) { return byte_range{s.offset, s.file_size}; }, "share file bytes"},
    };
    for (const auto &view : views) {
        const auto pair = overlapping_pair(segments, view.range);
        if (pair)
            return "the ELF segments at " + hex(pair->first->segment.physical_address) + " (program header " +
                   std::to_string(pair->first->header) + ") and at " + hex(pair->second->segment.physical_address) +
                   " (program header " + std::to_string(pair->second->header) + ") " + view.verb;
    }
    return {};
}

// The loadable segments of an ELF kernel for ARM, from its headers alone.
std::optional<std::vector<elf_segment>> loadable_segments(const input_file &f, std::string &why)
{
    uint8_t h[sizeof(Elf32_Ehdr)] = {};
    const int64_t got = f.read_at(0, h, sizeof h);
    if (got < 0) {
        why = std::string("read error (") + std::strerror(errno) + ")";
        return std::nullopt;
    }
    why = elf_file::header_problem(h, size_t(got));
    if (!why.empty())
        return std::nullopt;
    const uint16_t machine = read_le16(h + offsetof(Elf32_Ehdr, e_machine));
    if (machine != EM_ARM) {
        why = "an ELF file for machine " + std::to_string(machine) + ", not for ARM (" + std::to_string(EM_ARM) + ")";
        return std::nullopt;
    }
    why = type_problem(read_le16(h + offsetof(Elf32_Ehdr, e_type)));
    if (!why.empty())
        return std::nullopt;
    const uint32_t phoff = read_le32(h + offsetof(Elf32_Ehdr, e_phoff));
    const uint16_t phentsize = read_le16(h + offsetof(Elf32_Ehdr, e_phentsize));
    const uint16_t phnum = read_le16(h + offsetof(Elf32_Ehdr, e_phnum));
    if (phnum != 0 && (phentsize < sizeof(Elf32_Phdr) || !in_file(f, phoff, uint64_t(phnum) * phentsize))) {
        why = "ELF program headers lie outside the file";
        return std::nullopt;
    }
    std::vector<numbered_segment> numbered;
    for (unsigned i = 0; i < phnum; ++i) {
        uint8_t entry[sizeof(Elf32_Phdr)];
        if (!f.read_exactly(phoff + uint64_t(i) * phentsize, entry, sizeof entry)) {
            why = "read error in the ELF program headers";
            return std::nullopt;
        }
        const elf_segment s = elf_file::program_header(entry);
        if (s.type != PT_LOAD)
            continue;
        if (!in_file(f, s.offset, s.file_size)) {
            why = "an ELF segment lies outside the file";
            return std::nullopt;
        }
        why = segment_problem(s);
        if (!why.empty())
            return std::nullopt;
        if (s.memory_size != 0)
            numbered.push_back({i, s});
    }
    why = overlap_problem(numbered);
    if (!why.empty())
        return std::nullopt;
    std::vector<elf_segment> segments;
    for (const numbered_segment &s : numbered)
        segments.push_back(s.segment);
    return segments;
}

std::optional<kernel_image> kernel_from_elf(const input_file &f, const std::string &path, uint64_t max_size,
                                            std::string &error)
{
    std::string why;
    const auto segments = loadable_segments(f, why);
    if (!segments) {
        error = path + ": " + why;
        return std::nullopt;
    }
    // No segment reaches past 4 GiB, so neither sum below wraps.
    uint64_t base = UINT64_MAX, file_end = 0, memory_end = 0;
    for (const elf_segment &s : *segments) {
        base = std::min<uint64_t>(base, s.physical_address);
        if (s.file_size != 0)
            file_end = std::max<uint64_t>(file_end, uint64_t(s.physical_address) + s.file_size);
        memory_end = std::max<uint64_t>(memory_end, uint64_t(s.physical_address) + s.memory_size);
    }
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
    errno = 0;
    for (const elf_segment &s : *segments) {
        if (s.file_size != 0 && !f.read_exactly(s.offset, k.bytes.data() + (s.physical_address - base), s.file_size)) {
            error = read_error(path);
            return std::nullopt;
        }
    }
    // Every segment's memory covers its file bytes: memory_end >= file_end.
    k.zero_initialised_size = uint32_t(memory_end - file_end);
    return k;
}

bool starts_as_elf(const input_file &f)
{
    uint8_t magic[SELFMAG];
    return f.read_exactly(0, magic, SELFMAG) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// The whole file, refused when it holds more than max_size bytes; one byte
// read beyond the limit tells a file that is too large.
std::optional<std::vector<uint8_t>> read_whole(const input_file &f, const std::string &path, uint64_t max_size,
                                               std::string &error)
{
    std::vector<uint8_t> bytes;
    errno = 0;
    if (!f.read_up_to(max_size < UINT64_MAX ? max_size + 1 : max_size, bytes)) {
        error = read_error(path);
        return std::nullopt;
    }
    if (bytes.size() > max_size) {
        error = path + ": " + more_than(max_size);
        return std::nullopt;
    }
    return bytes;
}

} // namespace

std::optional<std::vector<uint8_t>> read_file(const std::string &path, std::string &error, uint64_t max_size)
{
    const auto f = input_file::open(path, error);
    if (!f)
        return std::nullopt;
    return read_whole(*f, path, max_size, error);
}

std::optional<kernel_image> read_kernel(const std::string &path, uint64_t max_size, std::string &error)
{
    const auto f = input_file::open(path, error);
    if (!f)
        return std::nullopt;
    if (starts_as_elf(*f))
        return kernel_from_elf(*f, path, max_size, error);
    auto bytes = read_whole(*f, path, max_size, error);
    if (!bytes)
        return std::nullopt;
    if (bytes->empty()) {
        error = path + ": is empty";
        return std::nullopt;
    }
    kernel_image k;
    k.bytes = std::move(*bytes);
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
