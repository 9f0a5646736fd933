// Internal interfaces between the decoder's source files.
#pragma once

#include "xz/xz.h"

namespace xz_internal {

// CRC-32 of len bytes, continuing from crc (0 for a fresh start).
uint32_t crc32_update(const uint8_t *data, size_t len, uint32_t crc);

// Four bytes into the inverted CRC register reg, as a little-endian word
// (XORed in, a word is its bytes in order).
inline uint32_t crc32_word(const uint32_t *table, uint32_t reg, uint32_t word) {
  reg ^= word;
  for (int i = 0; i < 4; ++i)
    reg = table[reg & 0xFF] ^ (reg >> 8);
  return reg;
}

// Little-endian 32-bit word at an address of any alignment.
inline uint32_t get_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// ARM branch-call filter state: where the next byte handed to the filter
// lies, counted from the start of the block.
struct arm_filter_state {
  uint32_t position;
};

// Undoes the ARM branch-call conversion over a whole block's output.
void arm_filter_decode(arm_filter_state *f, uint8_t *buf, size_t size);

// The same, and returns the CRC-32 of the result.
uint32_t arm_filter_decode_crc32(arm_filter_state *f, uint8_t *buf, size_t size);

struct lzma2_state;
size_t lzma2_state_size();

// Decodes the LZMA2 data of one block. The compressed data starts at
// *in_pos (bounded by in_size); the output is written from *out_pos on,
// bounded by out_size, and is the dictionary (a block starts with a fresh
// one). dict_size is the block's declared dictionary size: no match may
// reach further back. On XZ_STREAM_END both positions are past the block's
// LZMA2 data and output.
xz_ret lzma2_decode_block(lzma2_state *s, uint32_t dict_size, const uint8_t *in, size_t *in_pos,
                          size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size);

}  // namespace xz_internal
