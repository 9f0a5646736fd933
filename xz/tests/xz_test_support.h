// Host-side bindings of the decoder's hooks and helpers shared by the
// decoder's tests, its fuzz target and its benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <lzma.h>

#include "xz/xz.h"

namespace xz_test {

using bytes = std::vector<uint8_t>;

// What the allocation hooks saw since the last reset_heap_record().
struct heap_record {
  std::vector<size_t> block_sizes;  // in the order they were cut
  size_t live_bytes = 0;
  size_t peak_bytes = 0;
  size_t live_blocks = 0;
  size_t fail_at = SIZE_MAX;        // the allocation with this index fails
};
heap_record &heap();
void reset_heap_record();

// The result of one xz_dec_run over a whole buffer.
struct decode_result {
  xz_ret ret;
  bytes out;         // the first out_pos bytes of the output area
  size_t in_pos;
  bool wrote_past_bound;  // a byte of the guard zone behind out_size changed
};

// Decodes with this decoder into an output area of out_capacity bytes.
decode_result decode(const bytes &stream, size_t out_capacity);

// liblzma's single-call stream decoder; returns its lzma_ret.
int reference_decode(const bytes &stream, size_t out_capacity, bytes *out, size_t *in_pos);

// An allocator for liblzma that keeps freed blocks for the next request of
// the same size (for code that runs liblzma once per fuzz input).
const lzma_allocator *lzma_block_pool();

// Compresses data with the xz command-line tool and the given options.
bytes xz_cli_compress(const bytes &data, const std::string &options);

// CRC-32 as the container uses it (computed independently of the decoder).
uint32_t crc32(const uint8_t *data, size_t len);
void put_le32(uint8_t *p, uint32_t v);

// A deterministic test corpus: text-like runs, repeats at many distances,
// incompressible stretches and ARM BL instructions.
bytes sample_data(size_t size, uint32_t seed);

// Header offsets of each block of a stream liblzma accepts, from its index.
std::vector<size_t> block_header_offsets(const bytes &stream, size_t stream_end);

// The stream (two or more blocks) with index records that differ from its
// blocks but keep the CRC-32 of the records laid out as 64-bit
// little-endian (unpadded, uncompressed) pairs: the first record's sizes
// grow by the steps given, and the low four bytes of the last record's
// uncompressed size are chosen to bring the CRC back. The index CRC, the
// backward size and the footer CRC are made right again.
bytes with_forged_index_records(const bytes &stream, uint64_t unpadded_step, uint64_t uncompressed_step);

// Whether the decoder's acceptance rules admit the stream's settings: check
// none or CRC32, and in every block the flags and filter chain it takes.
bool settings_accepted(const bytes &stream, size_t stream_end);

// Compares this decoder with liblzma on one input: identical output where
// both accept, a refusal wherever liblzma refuses, XZ_OPTIONS_ERROR where
// liblzma accepts settings this decoder refuses. Returns "" or what differs.
std::string judge_against_reference(const bytes &stream);

}  // namespace xz_test
