// The decoder as the image runs it: its ARMv4 image objects in a
// freestanding ARM user program (xz/bench/target), run under qemu-arm on a
// batch of streams, against the host build of the same decoder. Both must
// give the same result, positions and output for every stream, whole or
// damaged, and for output areas that are large enough or too small.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "xz/tests/xz_test_support.h"

using namespace xz_test;

namespace {

struct settings {
  uint32_t preset, lc, lp, pb;
  bool arm_filter;
  lzma_check check;
};

// Every literal coder layout and position mask, both filter chains.
const settings SETTINGS[] = {
    {6, 3, 0, 2, true, LZMA_CHECK_CRC32}, {0, 0, 0, 0, false, LZMA_CHECK_NONE},
    {1, 4, 0, 4, false, LZMA_CHECK_CRC32}, {2, 0, 4, 1, true, LZMA_CHECK_NONE},
    {3, 1, 2, 3, false, LZMA_CHECK_CRC32}, {9, 2, 1, 0, true, LZMA_CHECK_CRC32},
};

bytes encode(const bytes &data, const settings &s) {
  lzma_options_lzma lzma;
  lzma_lzma_preset(&lzma, s.preset);
  lzma.lc = s.lc;
  lzma.lp = s.lp;
  lzma.pb = s.pb;
  lzma_filter filters[3];
  size_t n = 0;
  if (s.arm_filter)
    filters[n++] = {LZMA_FILTER_ARM, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &lzma};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  bytes out(lzma_stream_buffer_bound(data.size()));
  size_t out_pos = 0;
  EXPECT_EQ(lzma_stream_buffer_encode(filters, s.check, nullptr, data.data(), data.size(), out.data(), &out_pos,
                                      out.size()),
            LZMA_OK);
  out.resize(out_pos);
  return out;
}

constexpr size_t BLOCK_HEADER = 12;  // after the stream header

struct test_case {
  bytes stream;
  size_t capacity;
};

void put(bytes &out, uint32_t v) {
  uint8_t w[4];
  put_le32(w, v);
  out.insert(out.end(), w, w + 4);
}

// Runs the target program on every case; returns its output.
bytes run_target(const std::vector<test_case> &cases) {
  bytes batch;
  for (const test_case &c : cases) {
    put(batch, uint32_t(c.capacity));
    put(batch, uint32_t(c.stream.size()));
    batch.insert(batch.end(), c.stream.begin(), c.stream.end());
  }
  std::string dir = ::testing::TempDir();
  std::string in_path = dir + "xz_target_cases", out_path = dir + "xz_target_results";
  std::ofstream(in_path, std::ios::binary).write(reinterpret_cast<const char *>(batch.data()), batch.size());
  std::string command = std::string(QEMU_ARM) + " " + XZ_TARGET_DECODER + " < " + in_path + " > " + out_path;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream f(out_path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

std::vector<test_case> make_cases() {
  std::vector<test_case> cases;
  std::mt19937 rng(2024);
  auto add = [&](const bytes &stream, size_t unpacked) {
    cases.push_back({stream, unpacked + 16});
    cases.push_back({stream, unpacked});
    if (unpacked != 0)
      cases.push_back({stream, unpacked - 1 - rng() % unpacked});  // too small
    for (int i = 0; i < 3 && !stream.empty(); ++i) {
      bytes damaged = stream;
      damaged[rng() % damaged.size()] ^= uint8_t(1u << (rng() % 8));
      cases.push_back({damaged, unpacked});
      cases.push_back({bytes(stream.begin(), stream.begin() + rng() % stream.size()), unpacked});
    }
  };
  for (const settings &s : SETTINGS)
    for (size_t size : {0, 1, 300, 9000, 150000}) {
      bytes data = sample_data(size, uint32_t(size + s.preset));
      add(encode(data, s), size);
    }
  // The image's own settings on a larger input: far distances, long
  // matches, chunks of every kind; and blocks that start at odd output
  // positions, for the check and the filter.
  bytes data = sample_data(400000, 5);
  add(xz_cli_compress(data, "--check=crc32 --arm --lzma2=preset=9e"), data.size());
  add(xz_cli_compress(data, "--check=crc32 --block-size=30001 --arm --lzma2=preset=6"), data.size());
  // Distances beyond a dictionary size that the block header lowers: LZMA2
  // alone, its dictionary byte at offset 4 of the header.
  bytes whole = xz_cli_compress(data, "--check=crc32 --lzma2=preset=6");
  for (uint8_t dict_byte : {0, 9, 14}) {
    bytes s = whole;
    s[BLOCK_HEADER + 4] = dict_byte;
    size_t header_size = (size_t(s[BLOCK_HEADER]) + 1) * 4;
    put_le32(&s[BLOCK_HEADER + header_size - 4], crc32(&s[BLOCK_HEADER], header_size - 4));
    cases.push_back({s, data.size()});
  }
  return cases;
}

TEST(XzTargetDecoder, AgreesWithTheHostBuild) {
  std::vector<test_case> cases = make_cases();
  bytes results = run_target(cases);
  size_t at = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    decode_result host = decode(cases[i].stream, cases[i].capacity);
    ASSERT_LE(at + 16, results.size()) << "no result for case " << i;
    const uint8_t *r = results.data() + at;
    size_t out_pos = le32(r + 8);
    ASSERT_LE(at + 16 + out_pos, results.size()) << "case " << i;
    EXPECT_EQ(le32(r), uint32_t(host.ret)) << "case " << i;
    EXPECT_EQ(le32(r + 4), host.in_pos) << "case " << i;
    EXPECT_EQ(le32(r + 12), 1u) << "case " << i << " wrote past its output area";
    EXPECT_TRUE(bytes(r + 16, r + 16 + out_pos) == host.out) << "case " << i;
    at += 16 + out_pos;
  }
  EXPECT_EQ(at, results.size());
}

// Index records that differ from the blocks but keep the CRC of the
// records: the sums of the sizes must catch them on the target too.
TEST(XzTargetDecoder, RefusesIndexRecordsThatKeepTheirCrc) {
  bytes data = sample_data(100000, 9);
  bytes s = xz_cli_compress(data, "--check=crc32 --block-size=30001 --arm --lzma2=preset=6");
  std::vector<test_case> cases = {{with_forged_index_records(s, 0, 1), data.size()},
                                  {with_forged_index_records(s, 4, 0), data.size()}};
  bytes results = run_target(cases);
  size_t at = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_LE(at + 16, results.size()) << "no result for case " << i;
    EXPECT_EQ(le32(results.data() + at), uint32_t(XZ_DATA_ERROR)) << "case " << i;
    at += 16 + le32(results.data() + at + 8);
  }
}

}  // namespace
