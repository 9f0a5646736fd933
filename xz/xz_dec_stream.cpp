// The XZ container: stream header, blocks (header, LZMA2 data, padding,
// check), index and stream footer. The whole stream is in the input buffer
// (single-call mode), so each part is parsed where it lies, without copying.
#include "xz/xz_private.h"

using namespace xz_internal;

// The container is parsed once a block: in the image, small beats fast.
#if defined(__clang__) && !__STDC_HOSTED__
#pragma clang attribute push(__attribute__((minsize)), apply_to = function)
#endif

namespace {

constexpr uint8_t HEADER_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t FOOTER_MAGIC[2] = {'Y', 'Z'};
constexpr size_t STREAM_HEADER_SIZE = 12;
constexpr size_t STREAM_FOOTER_SIZE = 12;

constexpr uint8_t CHECK_NONE = 0x00;
constexpr uint8_t CHECK_CRC32 = 0x01;
constexpr size_t CRC32_SIZE = 4;

constexpr uint8_t BLOCK_FLAG_TWO_FILTERS = 0x01;
constexpr uint8_t BLOCK_FLAG_COMPRESSED_SIZE = 0x40;
constexpr uint8_t BLOCK_FLAG_UNCOMPRESSED_SIZE = 0x80;
constexpr uint8_t BLOCK_FLAGS_KNOWN =
    BLOCK_FLAG_TWO_FILTERS | BLOCK_FLAG_COMPRESSED_SIZE | BLOCK_FLAG_UNCOMPRESSED_SIZE;

constexpr uint64_t FILTER_ARM = 0x07;
constexpr uint64_t FILTER_LZMA2 = 0x21;
constexpr uint8_t LZMA2_DICT_BYTE_MAX = 39;

constexpr uint8_t INDEX_INDICATOR = 0x00;
constexpr unsigned VLI_BYTES_MAX = 9;
constexpr uint64_t SIZE_UNKNOWN = ~uint64_t(0);

// What the index must say about the blocks: their number, the sums of their
// sizes, and a CRC-32 over the (unpadded, uncompressed) pairs in order, so
// that reordered or altered records are caught without storing them.
struct block_summary {
  uint64_t count;
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t record_crc;
};

enum class vli_result { ok, truncated, invalid };

}  // namespace

struct xz_dec {
  uint8_t stream_flags[2];
  size_t check_size;
  block_summary blocks;
  block_summary index;
  arm_filter_state *arm;
  lzma2_state *lzma2;
};

// The decoder's heap share is 29,720 bytes: the decoder state, the filter
// state and the LZMA2 state (checked beside it) may not outgrow theirs.
static_assert(sizeof(void *) != 4 || sizeof(xz_dec) <= 1208, "decoder state outgrew its heap share");
static_assert(sizeof(void *) != 4 || sizeof(arm_filter_state) <= 56, "filter state outgrew its heap share");

namespace {

void summary_add(block_summary *s, uint64_t unpadded, uint64_t uncompressed) {
  // Shifts by constants only: a variable 64-bit shift would be a run-time
  // library call on 32-bit ARM.
  s->count += 1;
  s->unpadded_sum += unpadded;
  s->uncompressed_sum += uncompressed;
  uint8_t record[16];
  for (int i = 0; i < 8; ++i) {
    record[i] = uint8_t(unpadded);
    record[8 + i] = uint8_t(uncompressed);
    unpadded >>= 8;
    uncompressed >>= 8;
  }
  s->record_crc = crc32_update(record, sizeof record, s->record_crc);
}

bool summaries_equal(const block_summary &a, const block_summary &b) {
  return a.count == b.count && a.unpadded_sum == b.unpadded_sum &&
         a.uncompressed_sum == b.uncompressed_sum && a.record_crc == b.record_crc;
}

// A variable-length integer: seven bits a byte, least significant first,
// minimally encoded, at most nine bytes.
// The value is put together from its last byte down, so that every shift
// is by a constant (see summary_add).
vli_result read_vli(const uint8_t *buf, size_t *pos, size_t end, uint64_t *value) {
  size_t first = *pos;
  for (unsigned i = 0; i < VLI_BYTES_MAX; ++i) {
    if (*pos >= end)
      return vli_result::truncated;
    uint8_t byte = buf[(*pos)++];
    if ((byte & 0x80) == 0) {
      if (byte == 0 && i != 0)
        return vli_result::invalid;
      uint64_t v = 0;
      for (size_t k = *pos; k != first; --k)
        v = (v << 7) | (buf[k - 1] & 0x7F);
      *value = v;
      return vli_result::ok;
    }
  }
  return vli_result::invalid;
}

uint32_t lzma2_dict_size(uint8_t dict_byte) {
  return (2u | (dict_byte & 1u)) << (dict_byte / 2 + 11);
}

// The filter flags of one block header: either ARM + LZMA2 or LZMA2 alone.
struct block_header {
  size_t size;
  uint64_t compressed_size;
  uint64_t uncompressed_size;
  bool arm_filter;
  uint32_t dict_size;
};

xz_ret parse_block_header(const uint8_t *h, size_t available, block_header *out) {
  size_t size = (size_t(h[0]) + 1) * 4;
  if (available < size)
    return XZ_DATA_ERROR;
  size_t crc_at = size - CRC32_SIZE;
  if (crc32_update(h, crc_at, 0) != get_le32(h + crc_at))
    return XZ_DATA_ERROR;
  uint8_t flags = h[1];
  if (flags & ~BLOCK_FLAGS_KNOWN)
    return XZ_OPTIONS_ERROR;

  size_t pos = 2;
  out->size = size;
  out->compressed_size = SIZE_UNKNOWN;
  out->uncompressed_size = SIZE_UNKNOWN;
  if ((flags & BLOCK_FLAG_COMPRESSED_SIZE) &&
      (read_vli(h, &pos, crc_at, &out->compressed_size) != vli_result::ok || out->compressed_size == 0))
    return XZ_DATA_ERROR;
  if ((flags & BLOCK_FLAG_UNCOMPRESSED_SIZE) &&
      read_vli(h, &pos, crc_at, &out->uncompressed_size) != vli_result::ok)
    return XZ_DATA_ERROR;

  uint64_t id, props_size;
  out->arm_filter = (flags & BLOCK_FLAG_TWO_FILTERS) != 0;
  if (out->arm_filter) {
    if (read_vli(h, &pos, crc_at, &id) != vli_result::ok ||
        read_vli(h, &pos, crc_at, &props_size) != vli_result::ok)
      return XZ_DATA_ERROR;
    if (id != FILTER_ARM || props_size != 0)
      return XZ_OPTIONS_ERROR;
  }
  if (read_vli(h, &pos, crc_at, &id) != vli_result::ok ||
      read_vli(h, &pos, crc_at, &props_size) != vli_result::ok)
    return XZ_DATA_ERROR;
  if (id != FILTER_LZMA2 || props_size != 1)
    return XZ_OPTIONS_ERROR;
  if (pos >= crc_at)
    return XZ_DATA_ERROR;
  uint8_t dict_byte = h[pos++];
  if (dict_byte > LZMA2_DICT_BYTE_MAX)
    return XZ_OPTIONS_ERROR;
  out->dict_size = lzma2_dict_size(dict_byte);
  while (pos < crc_at)
    if (h[pos++] != 0)
      return XZ_OPTIONS_ERROR;
  return XZ_OK;
}

// Zero bytes from *pos up to the next multiple of four counted from start.
bool skip_padding(const xz_buf *b, size_t *pos, size_t start) {
  while ((*pos - start) & 3) {
    if (*pos >= b->in_size || b->in[*pos] != 0)
      return false;
    ++*pos;
  }
  return true;
}

xz_ret decode_block(xz_dec *s, xz_buf *b) {
  block_header header;
  xz_ret ret = parse_block_header(b->in + b->in_pos, b->in_size - b->in_pos, &header);
  if (ret != XZ_OK)
    return ret;

  size_t data_start = b->in_pos + header.size;
  size_t in_limit = b->in_size;
  if (header.compressed_size < in_limit - data_start)
    in_limit = data_start + size_t(header.compressed_size);
  size_t out_start = b->out_pos;
  size_t in_pos = data_start;
  size_t out_pos = out_start;
  ret = lzma2_decode_block(s->lzma2, header.dict_size, b->in, &in_pos, in_limit, b->out, &out_pos,
                           b->out_size);
  if (ret != XZ_STREAM_END)
    return ret;

  uint64_t compressed = in_pos - data_start;
  uint64_t uncompressed = out_pos - out_start;
  if ((header.compressed_size != SIZE_UNKNOWN && header.compressed_size != compressed) ||
      (header.uncompressed_size != SIZE_UNKNOWN && header.uncompressed_size != uncompressed))
    return XZ_DATA_ERROR;

  // The filter and the check go over the output together where they can.
  uint8_t *out = b->out + out_start;
  size_t out_size = out_pos - out_start;
  bool checked = s->check_size == CRC32_SIZE;
  uint32_t crc = 0;
  if (header.arm_filter) {
    s->arm->position = 0;
    if (checked)
      crc = arm_filter_decode_crc32(s->arm, out, out_size);
    else
      arm_filter_decode(s->arm, out, out_size);
  } else if (checked) {
    crc = crc32_update(out, out_size, 0);
  }

  if (!skip_padding(b, &in_pos, data_start))
    return XZ_DATA_ERROR;
  if (b->in_size - in_pos < s->check_size)
    return XZ_DATA_ERROR;
  if (checked && crc != get_le32(b->in + in_pos))
    return XZ_DATA_ERROR;
  in_pos += s->check_size;

  summary_add(&s->blocks, header.size + compressed + s->check_size, uncompressed);
  b->in_pos = in_pos;
  b->out_pos = out_pos;
  return XZ_OK;
}

// The index, from its indicator byte; on success *index_size is its size.
xz_ret decode_index(xz_dec *s, const xz_buf *b, size_t *index_size) {
  size_t start = b->in_pos;
  size_t pos = start + 1;
  uint64_t count;
  if (read_vli(b->in, &pos, b->in_size, &count) != vli_result::ok || count != s->blocks.count)
    return XZ_DATA_ERROR;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t unpadded, uncompressed;
    if (read_vli(b->in, &pos, b->in_size, &unpadded) != vli_result::ok ||
        read_vli(b->in, &pos, b->in_size, &uncompressed) != vli_result::ok)
      return XZ_DATA_ERROR;
    summary_add(&s->index, unpadded, uncompressed);
  }
  if (!summaries_equal(s->blocks, s->index) || !skip_padding(b, &pos, start))
    return XZ_DATA_ERROR;
  if (b->in_size - pos < CRC32_SIZE ||
      crc32_update(b->in + start, pos - start, 0) != get_le32(b->in + pos))
    return XZ_DATA_ERROR;
  *index_size = pos + CRC32_SIZE - start;
  return XZ_OK;
}

xz_ret decode_footer(const xz_dec *s, const uint8_t *f, size_t available, size_t index_size) {
  if (available < STREAM_FOOTER_SIZE)
    return XZ_DATA_ERROR;
  if (crc32_update(f + 4, 6, 0) != get_le32(f))
    return XZ_DATA_ERROR;
  uint64_t backward_size = (uint64_t(get_le32(f + 4)) + 1) * 4;
  if (backward_size != index_size || f[8] != s->stream_flags[0] || f[9] != s->stream_flags[1] ||
      f[10] != FOOTER_MAGIC[0] || f[11] != FOOTER_MAGIC[1])
    return XZ_DATA_ERROR;
  return XZ_OK;
}

xz_ret decode_stream_header(xz_dec *s, const uint8_t *h, size_t available) {
  for (size_t i = 0; i < sizeof HEADER_MAGIC && i < available; ++i)
    if (h[i] != HEADER_MAGIC[i])
      return XZ_FORMAT_ERROR;
  if (available < STREAM_HEADER_SIZE)
    return XZ_DATA_ERROR;
  if (crc32_update(h + 6, 2, 0) != get_le32(h + 8))
    return XZ_DATA_ERROR;
  if (h[6] != 0 || (h[7] != CHECK_NONE && h[7] != CHECK_CRC32))
    return XZ_OPTIONS_ERROR;
  s->stream_flags[0] = h[6];
  s->stream_flags[1] = h[7];
  s->check_size = h[7] == CHECK_CRC32 ? CRC32_SIZE : 0;
  return XZ_OK;
}

xz_ret decode_stream(xz_dec *s, xz_buf *b) {
  xz_ret ret = decode_stream_header(s, b->in + b->in_pos, b->in_size - b->in_pos);
  if (ret != XZ_OK)
    return ret;
  b->in_pos += STREAM_HEADER_SIZE;
  for (;;) {
    if (b->in_pos >= b->in_size)
      return XZ_DATA_ERROR;
    if (b->in[b->in_pos] == INDEX_INDICATOR)
      break;
    ret = decode_block(s, b);
    if (ret != XZ_OK)
      return ret;
  }
  size_t index_size;
  ret = decode_index(s, b, &index_size);
  if (ret != XZ_OK)
    return ret;
  size_t footer = b->in_pos + index_size;
  ret = decode_footer(s, b->in + footer, b->in_size - footer, index_size);
  if (ret != XZ_OK)
    return ret;
  b->in_pos = footer + STREAM_FOOTER_SIZE;
  return XZ_STREAM_END;
}

}  // namespace

extern "C" struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t) {
  if (mode != XZ_SINGLE)
    return nullptr;
  xz_dec *s = static_cast<xz_dec *>(xz_alloc(sizeof(xz_dec)));
  if (s == nullptr)
    return nullptr;
  s->arm = static_cast<arm_filter_state *>(xz_alloc(sizeof(arm_filter_state)));
  if (s->arm == nullptr) {
    xz_free(s);
    return nullptr;
  }
  s->lzma2 = static_cast<lzma2_state *>(xz_alloc(lzma2_state_size()));
  if (s->lzma2 == nullptr) {
    xz_free(s->arm);
    xz_free(s);
    return nullptr;
  }
  return s;
}

extern "C" enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b) {
  if (b->in_pos > b->in_size)
    return XZ_DATA_ERROR;
  if (b->out_pos > b->out_size)
    return XZ_BUF_ERROR;
  s->blocks = block_summary{};
  s->index = block_summary{};
  // A failed run leaves the positions where the call found them.
  xz_buf work = *b;
  xz_ret ret = decode_stream(s, &work);
  if (ret == XZ_STREAM_END)
    *b = work;
  return ret;
}

extern "C" void xz_dec_end(struct xz_dec *s) {
  if (s == nullptr)
    return;
  xz_free(s->lzma2);
  xz_free(s->arm);
  xz_free(s);
}

#if defined(__clang__) && !__STDC_HOSTED__
#pragma clang attribute pop
#endif
