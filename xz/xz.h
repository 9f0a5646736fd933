// XZ decoder: one XZ stream, decoded in a single call into one output area.
//
// What it accepts: check types none and CRC32; blocks whose filter chain is
// LZMA2 alone or the ARM branch-call filter (no start offset) followed by
// LZMA2 with a dictionary byte of at most 39. Everything after the first
// stream's footer is left unread. The output area doubles as the LZMA2
// dictionary, so nothing is allocated for a dictionary.
//
// The program that embeds the decoder provides xz_alloc, xz_free and
// xz_crc32_table_address. xz_dec_init takes three blocks from xz_alloc (the
// decoder state, the ARM filter state and the LZMA2 state, in that order,
// 29,720 bytes at most in all); xz_dec_end gives them back in reverse order.
// The decoder keeps no variables of its own outside those blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum xz_mode { XZ_SINGLE, XZ_PREALLOC, XZ_DYNALLOC };  // only XZ_SINGLE is built

enum xz_ret {
  XZ_OK = 0,
  XZ_STREAM_END = 1,
  XZ_UNSUPPORTED_CHECK = 2,
  XZ_MEM_ERROR = 3,
  XZ_MEMLIMIT_ERROR = 4,
  XZ_FORMAT_ERROR = 5,
  XZ_OPTIONS_ERROR = 6,
  XZ_DATA_ERROR = 7,
  XZ_BUF_ERROR = 8,
};

struct xz_buf {
  const uint8_t *in;
  size_t in_pos;
  size_t in_size;
  uint8_t *out;
  size_t out_pos;
  size_t out_size;
};

struct xz_dec;

extern "C" {

// Fills the CRC-32 table at xz_crc32_table_address() (reflected CRC-32,
// polynomial 0xEDB88320). Must run before xz_dec_run.
void xz_crc32_init(void);

// Only XZ_SINGLE gives a decoder; dict_max is not used in that mode. Returns
// null when a block cannot be had (the blocks already cut are given back).
struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max);

// Decodes the stream that starts at b->in + b->in_pos into b->out from
// b->out_pos on, reading nothing at or past b->in_size and writing nothing
// at or past b->out_size. Returns XZ_STREAM_END with in_pos just past the
// stream footer and out_pos past the last byte written; otherwise an error:
// XZ_FORMAT_ERROR (no XZ magic), XZ_OPTIONS_ERROR (a setting this decoder
// does not take), XZ_DATA_ERROR (corrupt data, or the input ends before the
// stream does), XZ_BUF_ERROR (the output area is full).
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);

// Gives the decoder's blocks back; a null pointer is ignored.
void xz_dec_end(struct xz_dec *s);

// Provided by the embedding program.
void *xz_alloc(size_t size);
void xz_free(void *block);
uint32_t *xz_crc32_table_address(void);  // 256 words

}
