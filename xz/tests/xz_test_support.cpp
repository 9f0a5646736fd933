#include "xz/tests/xz_test_support.h"

#include <lzma.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unordered_map>

namespace xz_test {

namespace {
heap_record record;
// Size of each outstanding block: xz_free gets only a pointer, so the size to subtract has to be
// looked up here.
std::unordered_map<void *, size_t> live;
uint32_t crc_table[256];
constexpr size_t GUARD_SIZE = 64;
constexpr uint8_t GUARD_BYTE = 0xA5;
}  // namespace

heap_record &heap() { return record; }

// Keeps fail_at, so a planned failure survives the reset and its index counts from the next
// allocation. The map of live blocks is not cleared; call this with none outstanding, or a later
// xz_free subtracts from zeroed totals and wraps them.
void reset_heap_record() {
  size_t fail_at = record.fail_at;
  record = heap_record{};
  record.fail_at = fail_at;
}

}  // namespace xz_test

extern "C" void *xz_alloc(size_t size) {
  using namespace xz_test;
  // The count of earlier requests is this request's index: fail_at 0 fails the first, 2 the third,
  // and the default SIZE_MAX is never reached.
  if (record.block_sizes.size() == record.fail_at) {
    // The failed request takes an entry too, which moves the index past fail_at, so later requests
    // succeed.
    record.block_sizes.push_back(0);
    return nullptr;
  }
  record.block_sizes.push_back(size);
  // malloc(0) may return null, which the decoder would take for a failed allocation.
  void *block = std::malloc(size ? size : 1);
  live[block] = size;
  record.live_bytes += size;
  record.live_blocks += 1;
  if (record.live_bytes > record.peak_bytes)
    record.peak_bytes = record.live_bytes;
  return block;
}

extern "C" void xz_free(void *block) {
  using namespace xz_test;
  auto it = live.find(block);
  if (it == live.end())
    std::abort();  // not a block of ours
  record.live_bytes -= it->second;
  record.live_blocks -= 1;
  live.erase(it);
  std::free(block);
}

extern "C" uint32_t *xz_crc32_table_address(void) { return xz_test::crc_table; }

namespace xz_test {

namespace {

// liblzma's coders ask for the same few large blocks (match-finder tables,
// dictionaries) on every fuzz input. Kept between inputs, they are not
// mapped and faulted in anew each time, as the sanitizer's allocator does
// with every large block. liblzma is not instrumented, so reusing its
// blocks hides nothing from the sanitizers.
class block_pool {
 public:
  static void *alloc(void *opaque, size_t count, size_t size) {
    return static_cast<block_pool *>(opaque)->take(count * size);
  }
  static void release(void *opaque, void *block) {
    if (block != nullptr)
      static_cast<block_pool *>(opaque)->give_back(block);
  }

 private:
  void *take(size_t size) {
    std::vector<void *> &idle = idle_[size];
    if (!idle.empty()) {
      void *block = idle.back();
      idle.pop_back();
      return block;
    }
    void *block = std::malloc(size ? size : 1);
    if (block == nullptr)
      return nullptr;
#if defined(__SANITIZE_ADDRESS__) || defined(__clang__) && __has_feature(address_sanitizer)
    // Kept for good: not a leak of the input that first asked for it.
    __lsan_ignore_object(block);
#endif
    size_of_[block] = size;
    return block;
  }
  void give_back(void *block) { idle_[size_of_.at(block)].push_back(block); }

  std::unordered_map<void *, size_t> size_of_;
  std::unordered_map<size_t, std::vector<void *>> idle_;
};

block_pool lzma_blocks;
const lzma_allocator lzma_block_allocator = {block_pool::alloc, block_pool::release, &lzma_blocks};

}  // namespace

const lzma_allocator *lzma_block_pool() { return &lzma_block_allocator; }

namespace {

// Decodes into out, which holds out_capacity bytes and the guard zone
// behind them.
decode_result decode_into(const bytes &stream, uint8_t *out, size_t out_capacity) {
  xz_crc32_init();
  decode_result r{};
  // An exactly sized heap copy, so that a sanitizer sees any read outside.
  uint8_t *in = static_cast<uint8_t *>(std::malloc(stream.size() + 1));
  if (!stream.empty())
    std::memcpy(in, stream.data(), stream.size());
  std::memset(out + out_capacity, GUARD_BYTE, GUARD_SIZE);
  xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
  if (s == nullptr) {
    r.ret = XZ_MEM_ERROR;
  } else {
    xz_buf b{in, 0, stream.size(), out, 0, out_capacity};
    r.ret = xz_dec_run(s, &b);
    xz_dec_end(s);
    r.out.assign(out, out + b.out_pos);
    r.in_pos = b.in_pos;
  }
  for (size_t i = 0; i < GUARD_SIZE; ++i)
    r.wrote_past_bound |= out[out_capacity + i] != GUARD_BYTE;
  std::free(in);
  return r;
}

int reference_decode_into(const bytes &stream, uint8_t *out, size_t out_capacity, size_t *out_pos, size_t *in_pos,
                          const lzma_allocator *allocator) {
  uint64_t memlimit = uint64_t(1) << 27;
  *out_pos = 0;
  *in_pos = 0;
  return lzma_stream_buffer_decode(&memlimit, 0, allocator, stream.data(), in_pos, stream.size(), out, out_pos,
                                   out_capacity);
}

}  // namespace

decode_result decode(const bytes &stream, size_t out_capacity) {
  // Exactly sized, so that a sanitizer sees any write beyond the guard zone.
  uint8_t *out = static_cast<uint8_t *>(std::malloc(out_capacity + GUARD_SIZE));
  decode_result r = decode_into(stream, out, out_capacity);
  std::free(out);
  return r;
}

int reference_decode(const bytes &stream, size_t out_capacity, bytes *out, size_t *in_pos) {
  out->assign(out_capacity, 0);
  size_t out_pos = 0;
  int ret = reference_decode_into(stream, out->data(), out_capacity, &out_pos, in_pos, nullptr);
  out->resize(out_pos);
  return ret;
}

// The shell splits options at spaces, so one string can carry several. Throws when xz exits with a
// nonzero status.
bytes xz_cli_compress(const bytes &data, const std::string &options) {
  char in_name[] = "/tmp/xz-test-in-XXXXXX";
  char out_name[] = "/tmp/xz-test-out-XXXXXX";
  int in_fd = mkstemp(in_name);
  int out_fd = mkstemp(out_name);
  if (in_fd < 0 || out_fd < 0)
    throw std::runtime_error("cannot make temporary files");
  if (!data.empty() && write(in_fd, data.data(), data.size()) != ssize_t(data.size()))
    throw std::runtime_error("cannot write temporary file");
  close(in_fd);
  close(out_fd);
  std::string command = "xz -c -T1 " + options + " < " + in_name + " > " + out_name;
  int status = std::system(command.c_str());
  std::ifstream f(out_name, std::ios::binary);
  bytes result((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unlink(in_name);
  unlink(out_name);
  if (status != 0)
    throw std::runtime_error("xz failed: " + command);
  return result;
}

uint32_t crc32(const uint8_t *data, size_t len) {
  return lzma_crc32(data, len, 0);
}

// Lowest byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

bytes sample_data(size_t size, uint32_t seed) {
  static const char *const words[] = {"boot ", "image ", "kernel ", "cache ", "the ", "device ",
                                      "tree ", "memory ", "\n", "0x8000 ", "decompress "};
  bytes d;
  d.reserve(size + 64);
  // A xorshift generator stays at zero once there; the + 1 makes seed 0 start from 1.
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  while (d.size() < size) {
    uint32_t kind = next() % 16;
    if (kind < 6) {  // words
      for (int i = 0; i < 8; ++i) {
        const char *w = words[next() % (sizeof words / sizeof *words)];
        d.insert(d.end(), w, w + std::strlen(w));
      }
    } else if (kind < 9 && d.size() > 16) {  // a repeat, near or far
      // Distances run from 1 to 70000 but never beyond what is already written. With dist 1 and
      // len 5, the byte-wise copy repeats the last byte five times.
      size_t dist = 1 + next() % (d.size() < 70000 ? d.size() : 70000);
      size_t len = 2 + next() % 300;
      for (size_t i = 0; i < len; ++i)
        d.push_back(d[d.size() - dist]);
    } else if (kind < 12) {  // ARM code: BL instructions among other words
      // The ARM filter tests every fourth byte for 0xEB, so the words must start at a multiple of
      // 4 for their top byte to land there.
      while (d.size() % 4)
        d.push_back(0);
      for (int i = 0; i < 16; ++i) {
        uint32_t word = (next() % 3 == 0) ? (0xEB000000u | (next() & 0xFFF)) : (0xE1A00000u | (next() & 0xFF));
        for (int k = 0; k < 4; ++k)
          d.push_back(uint8_t(word >> (8 * k)));
      }
    } else if (kind < 13) {  // incompressible
      size_t len = next() % 2048;
      for (size_t i = 0; i < len; ++i)
        d.push_back(uint8_t(next()));
    } else {  // a run of one byte
      d.insert(d.end(), 1 + next() % 500, uint8_t(next()));
    }
  }
  d.resize(size);
  return d;
}

// Returns an empty list when the footer or index cannot be decoded, as well as for a stream
// without blocks.
std::vector<size_t> block_header_offsets(const bytes &stream, size_t stream_end) {
  std::vector<size_t> offsets;
  if (stream_end < 24)
    return offsets;
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, stream.data() + stream_end - 12) != LZMA_OK)
    return offsets;
  // The index ends where the 12-byte footer begins, and backward_size is its length: with
  // stream_end 100 and backward_size 8 it starts at 80.
  size_t index_start = stream_end - 12 - footer.backward_size;
  lzma_index *index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  size_t pos = index_start;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, stream.data(), &pos, stream_end - 12) != LZMA_OK)
    return offsets;
  lzma_index_iter it;
  lzma_index_iter_init(&it, index);
  while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK))
    offsets.push_back(size_t(it.block.compressed_file_offset));
  lzma_index_end(index, nullptr);
  return offsets;
}

namespace {

struct index_record {
  uint64_t unpadded, uncompressed;
};

uint32_t records_crc(const std::vector<index_record> &records) {
  bytes laid_out;
  for (const index_record &r : records)
    for (uint64_t v : {r.unpadded, r.uncompressed})
      for (int i = 0; i < 8; ++i)
        laid_out.push_back(uint8_t(v >> (8 * i)));
  return crc32(laid_out.data(), laid_out.size());
}

// CRC-32 is affine in its input bits: the low word x of the last record's
// uncompressed size moves the CRC by a linear map L, so x solves
// L(x) = wanted ^ crc(x = 0), one GF(2) elimination over 32 columns.
uint32_t low_word_giving_crc(std::vector<index_record> records, uint32_t wanted) {
  uint64_t &last = records.back().uncompressed;
  last &= ~uint64_t(0xFFFFFFFF);
  uint64_t high = last;
  uint32_t base = records_crc(records);
  uint32_t rows[32], picks[32];  // rows[i] = L(picks[i]), reduced
  for (int bit = 0; bit < 32; ++bit) {
    last = high | (uint64_t(1) << bit);
    rows[bit] = records_crc(records) ^ base;
    picks[bit] = uint32_t(1) << bit;
  }
  // Four consecutive bytes reach every CRC, so L is invertible: reduced,
  // row i is the unit vector of bit i.
  for (int pivot = 0; pivot < 32; ++pivot) {
    int found = pivot;
    while (found < 32 && !(rows[found] >> pivot & 1))
      ++found;
    if (found == 32)
      throw std::runtime_error("CRC not reachable from the chosen bytes");
    std::swap(rows[pivot], rows[found]);
    std::swap(picks[pivot], picks[found]);
    for (int other = 0; other < 32; ++other)
      if (other != pivot && (rows[other] >> pivot & 1)) {
        rows[other] ^= rows[pivot];
        picks[other] ^= picks[pivot];
      }
  }
  uint32_t target = wanted ^ base, x = 0;
  for (int bit = 0; bit < 32; ++bit)
    if (target >> bit & 1)
      x ^= picks[bit];
  return x;
}

}  // namespace

bytes with_forged_index_records(const bytes &stream, uint64_t unpadded_step, uint64_t uncompressed_step) {
  lzma_stream_flags header, footer;
  if (stream.size() < 24 || lzma_stream_header_decode(&header, stream.data()) != LZMA_OK ||
      lzma_stream_footer_decode(&footer, stream.data() + stream.size() - 12) != LZMA_OK)
    throw std::runtime_error("not an xz stream");
  size_t index_start = stream.size() - 12 - footer.backward_size;
  lzma_index *index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  size_t pos = index_start;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, stream.data(), &pos, stream.size() - 12) != LZMA_OK)
    throw std::runtime_error("index not readable");
  std::vector<index_record> records;
  lzma_index_iter it;
  lzma_index_iter_init(&it, index);
  while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK))
    records.push_back({it.block.unpadded_size, it.block.uncompressed_size});
  lzma_index_end(index, nullptr);
  if (records.size() < 2)
    throw std::runtime_error("fewer than two blocks");

  uint32_t wanted = records_crc(records);
  records.front().unpadded += unpadded_step;
  records.front().uncompressed += uncompressed_step;
  records.back().uncompressed =
      (records.back().uncompressed & ~uint64_t(0xFFFFFFFF)) | low_word_giving_crc(records, wanted);
  if (records_crc(records) != wanted)
    throw std::runtime_error("no forgery found");

  lzma_index *forged = lzma_index_init(nullptr);
  for (const index_record &r : records)
    if (lzma_index_append(forged, nullptr, r.unpadded, r.uncompressed) != LZMA_OK)
      throw std::runtime_error("forged record refused");
  bytes out(stream.begin(), stream.begin() + index_start);
  size_t index_size = lzma_index_size(forged);
  out.resize(index_start + index_size + 12);
  size_t out_pos = index_start;
  if (lzma_index_buffer_encode(forged, out.data(), &out_pos, out.size()) != LZMA_OK)
    throw std::runtime_error("forged index not encoded");
  lzma_index_end(forged, nullptr);
  footer.backward_size = index_size;
  if (lzma_stream_footer_encode(&footer, out.data() + out_pos) != LZMA_OK)
    throw std::runtime_error("footer not encoded");
  return out;
}

namespace {

// Given a position counter, lzma_vli_decode reports a finished integer as LZMA_STREAM_END; LZMA_OK
// would mean that it needs more bytes.
bool read_vli(const uint8_t *p, size_t *pos, size_t end, uint64_t *v) {
  size_t used = 0;
  *v = 0;
  return lzma_vli_decode(v, &used, p, pos, end) == LZMA_STREAM_END;
}

// Walks one header in field order. For 02 00 21 01 16 00 00 00 the size is 12 and end is 8,
// leaving out the CRC32; the filter ID 0x21 and property size 1 bring pos to 4, the dictionary
// byte 0x16 passes, and the rest is zero padding.
bool block_settings_accepted(const uint8_t *h) {
  size_t size = (size_t(h[0]) + 1) * 4;
  size_t end = size - 4;
  uint8_t flags = h[1];
  // Refuses the reserved bits and, through bit 1, chains of three or four filters.
  if (flags & 0x3E)
    return false;
  size_t pos = 2;
  uint64_t v, id, props;
  if ((flags & 0x40) && !read_vli(h, &pos, end, &v))
    return false;
  if ((flags & 0x80) && !read_vli(h, &pos, end, &v))
    return false;
  // With two filters the first must be ARM (0x07) with no properties, hence no start offset.
  if (flags & 0x01) {
    if (!read_vli(h, &pos, end, &id) || !read_vli(h, &pos, end, &props) || id != 0x07 || props != 0)
      return false;
  }
  if (!read_vli(h, &pos, end, &id) || !read_vli(h, &pos, end, &props) || id != 0x21 || props != 1 ||
      pos >= end || h[pos] > 39)
    return false;
  for (++pos; pos < end; ++pos)
    if (h[pos] != 0)
      return false;
  return true;
}

}  // namespace

bool settings_accepted(const bytes &stream, size_t stream_end) {
  // Byte 7 of the stream header holds the check type: 0 is none, 1 is CRC32.
  if (stream.size() < 12 || (stream[7] != 0 && stream[7] != 1))
    return false;
  for (size_t offset : block_header_offsets(stream, stream_end))
    if (!block_settings_accepted(stream.data() + offset))
      return false;
  return true;
}

std::string judge_against_reference(const bytes &stream) {
  // The fuzz target judges every input: both output areas are made once.
  // A fresh megabyte each time, cleared or mapped and faulted in anew under
  // the sanitizer, took longer than the two decodes.
  constexpr size_t OUT_CAPACITY = size_t(1) << 20;
  static uint8_t *const ref_area = static_cast<uint8_t *>(std::malloc(OUT_CAPACITY));
  static uint8_t *const our_area = static_cast<uint8_t *>(std::malloc(OUT_CAPACITY + GUARD_SIZE));
  size_t ref_out_size, ref_in_pos;
  int ref = reference_decode_into(stream, ref_area, OUT_CAPACITY, &ref_out_size, &ref_in_pos, lzma_block_pool());
  decode_result ours = decode_into(stream, our_area, OUT_CAPACITY);
  if (ours.wrote_past_bound)
    return "wrote past the output bound";
  if (ref == LZMA_MEMLIMIT_ERROR)
    return "";  // liblzma could not say; only the absence of faults is checked
  if (ref != LZMA_OK) {
    if (ours.ret == XZ_STREAM_END)
      return "accepted what liblzma refuses (lzma_ret " + std::to_string(ref) + ")";
    return "";
  }
  if (!settings_accepted(stream, ref_in_pos)) {
    if (ours.ret != XZ_OPTIONS_ERROR)
      return "settings outside the acceptance rules gave xz_ret " + std::to_string(ours.ret);
    return "";
  }
  if (ours.ret != XZ_STREAM_END)
    return "refused (xz_ret " + std::to_string(ours.ret) + ") what liblzma accepts";
  if (ours.out.size() != ref_out_size || !std::equal(ours.out.begin(), ours.out.end(), ref_area))
    return "output differs from liblzma's";
  if (ours.in_pos != ref_in_pos)
    return "stream end at " + std::to_string(ours.in_pos) + ", liblzma's at " + std::to_string(ref_in_pos);
  return "";
}

}  // namespace xz_test
