// LZMA2 chunk sequences the xz tool does not write: dictionary resets, new
// properties and state resets in the middle of a block, and chunk headers
// that break the sequence rules. Raw LZMA2 data from liblzma is spliced and
// wrapped in a container built here.
#include <gtest/gtest.h>
#include <lzma.h>

#include "xz/tests/xz_test_support.h"

using namespace xz_test;

namespace {

constexpr uint8_t DICT_BYTE_1MIB = 16;

bytes raw_lzma2(const bytes &data, uint32_t lc, uint32_t lp, uint32_t pb) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 1);
  options.dict_size = 1u << 20;
  options.lc = lc;
  options.lp = lp;
  options.pb = pb;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  bytes out(data.size() + data.size() / 8 + 1024);
  size_t out_pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &out_pos, out.size()) != LZMA_OK)
    throw std::runtime_error("raw LZMA2 encoding failed");
  out.resize(out_pos);
  return out;
}

void put_vli(bytes &b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  b.push_back(uint8_t(v));
}

void append_le32(bytes &b, uint32_t v) {
  uint8_t w[4];
  put_le32(w, v);
  b.insert(b.end(), w, w + 4);
}

// One stream, check CRC32, one block: LZMA2 alone, no sizes in the header.
bytes wrap_in_stream(const bytes &lzma2, const bytes &unpacked) {
  bytes s = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x01};
  append_le32(s, crc32(&s[6], 2));
  bytes header = {0x02, 0x00, 0x21, 0x01, DICT_BYTE_1MIB, 0x00, 0x00, 0x00};
  append_le32(header, crc32(header.data(), header.size()));
  s.insert(s.end(), header.begin(), header.end());
  s.insert(s.end(), lzma2.begin(), lzma2.end());
  while (s.size() % 4)
    s.push_back(0);
  append_le32(s, crc32(unpacked.data(), unpacked.size()));
  size_t index_start = s.size();
  s.push_back(0x00);
  put_vli(s, 1);
  put_vli(s, header.size() + lzma2.size() + 4);
  put_vli(s, unpacked.size());
  while ((s.size() - index_start) % 4)
    s.push_back(0);
  append_le32(s, crc32(&s[index_start], s.size() - index_start));
  size_t index_size = s.size() - index_start;
  bytes footer(4);
  append_le32(footer, uint32_t(index_size / 4 - 1));
  footer.insert(footer.end(), {0x00, 0x01, 'Y', 'Z'});
  put_le32(footer.data(), crc32(&footer[4], 6));
  s.insert(s.end(), footer.begin(), footer.end());
  return s;
}

// Two parts encoded separately; the end marker of the first is dropped, and
// the second's first control byte is replaced.
struct spliced {
  bytes lzma2;
  bytes unpacked;
};

spliced splice(uint8_t second_control, uint32_t lc2, uint32_t lp2, uint32_t pb2) {
  // The first part ends in a zero byte at a multiple of 16, so that a
  // second part that keeps the dictionary sees the previous byte and the
  // position bits its encoder assumed.
  bytes a = sample_data(4096, 21);
  a.back() = 0;
  bytes b = sample_data(5000, 22);
  bytes ra = raw_lzma2(a, 3, 0, 2);
  bytes rb = raw_lzma2(b, lc2, lp2, pb2);
  EXPECT_EQ(ra.back(), 0x00);
  EXPECT_EQ(rb[0], 0xE0);  // LZMA, dictionary reset, new properties
  ra.pop_back();
  rb[0] = second_control;
  if (second_control < 0xC0)
    rb.erase(rb.begin() + 5);  // a chunk that keeps the properties has no properties byte
  spliced s;
  s.lzma2 = ra;
  s.lzma2.insert(s.lzma2.end(), rb.begin(), rb.end());
  s.unpacked = a;
  s.unpacked.insert(s.unpacked.end(), b.begin(), b.end());
  return s;
}

TEST(Lzma2Chunks, ResetsInTheMiddleOfABlock) {
  struct {
    const char *name;
    uint8_t control;
    uint32_t lc, lp, pb;
  } cases[] = {
      {"dictionary reset", 0xE0, 0, 2, 0},
      {"new properties, same dictionary", 0xC0, 1, 3, 4},
      {"state reset, same properties", 0xA0, 3, 0, 2},
  };
  for (const auto &c : cases) {
    spliced s = splice(c.control, c.lc, c.lp, c.pb);
    decode_result r = decode(wrap_in_stream(s.lzma2, s.unpacked), s.unpacked.size());
    EXPECT_EQ(r.ret, XZ_STREAM_END) << c.name;
    EXPECT_TRUE(r.out == s.unpacked) << c.name;
  }
}

TEST(Lzma2Chunks, UncompressedChunksBothKinds) {
  bytes a = {'a', 'b', 'c'}, b = {'d', 'e'};
  bytes lzma2 = {0x01, 0x00, 0x02, 'a', 'b', 'c', 0x02, 0x00, 0x01, 'd', 'e', 0x00};
  bytes unpacked = a;
  unpacked.insert(unpacked.end(), b.begin(), b.end());
  decode_result r = decode(wrap_in_stream(lzma2, unpacked), unpacked.size());
  EXPECT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_TRUE(r.out == unpacked);
}

TEST(Lzma2Chunks, BrokenSequencesAreDataErrors) {
  bytes a = sample_data(3000, 31);
  bytes ra = raw_lzma2(a, 3, 0, 2);
  ASSERT_EQ(ra[0], 0xE0);
  struct {
    const char *name;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"first chunk keeps the dictionary", 0, 0xC0},
      {"first chunk without properties", 0, 0xA0},
      {"first chunk resets nothing", 0, 0x80},
      {"reserved control byte", 0, 0x03},
      {"lc + lp above 4", 5, 4 * 9 + 1 /* lc 1, lp 4 */},
      {"properties byte out of range", 5, 225},
      {"packed size one short", 4, uint8_t(ra[4] - 1)},
      {"unpacked size one more", 2, uint8_t(ra[2] + 1)},
  };
  for (const auto &c : cases) {
    bytes broken = ra;
    broken[c.at] = c.value;
    decode_result r = decode(wrap_in_stream(broken, a), a.size() + 16);
    EXPECT_EQ(r.ret, XZ_DATA_ERROR) << c.name;
    EXPECT_FALSE(r.wrote_past_bound) << c.name;
  }
  // A dictionary reset by an uncompressed chunk wants new properties.
  bytes copy_then_lzma = {0x01, 0x00, 0x00, 'x'};
  bytes rest = raw_lzma2(a, 3, 0, 2);
  rest[0] = 0xA0;
  copy_then_lzma.insert(copy_then_lzma.end(), rest.begin(), rest.end());
  bytes unpacked = {'x'};
  unpacked.insert(unpacked.end(), a.begin(), a.end());
  EXPECT_EQ(decode(wrap_in_stream(copy_then_lzma, unpacked), unpacked.size()).ret, XZ_DATA_ERROR);
}

}  // namespace
