// This decoder against liblzma on streams liblzma makes, whole and damaged,
// and on plain noise: the same output wherever the acceptance rules admit
// the stream, a refusal wherever either side has reason to refuse.
#include <gtest/gtest.h>
#include <lzma.h>

#include <random>

#include "xz/tests/xz_test_support.h"

using namespace xz_test;

namespace {

// Draws all settings from the caller's generator, so the order of the draws is part of what a seed
// reproduces.
bytes encode(const bytes &data, std::mt19937 &rng) {
  lzma_options_lzma lzma;
  lzma_lzma_preset(&lzma, rng() % 4);
  lzma.lc = rng() % 5;
  // Keeps lc + lp at 4 or less, the limit for LZMA2: with lc 3, lp can be 0 or 1.
  lzma.lp = rng() % (5 - lzma.lc);
  lzma.pb = rng() % 5;
  lzma_filter filters[3];
  size_t n = 0;
  // A quarter of the streams get the ARM filter, a quarter x86, and half have LZMA2 alone.
  switch (rng() % 4) {
    case 0: filters[n++] = {LZMA_FILTER_ARM, nullptr}; break;
    case 1: filters[n++] = {LZMA_FILTER_X86, nullptr}; break;
    default: break;
  }
  filters[n++] = {LZMA_FILTER_LZMA2, &lzma};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  // CRC32 is listed twice to make it half of the draws; CRC64 is there to exercise refusals.
  static const lzma_check checks[] = {LZMA_CHECK_NONE, LZMA_CHECK_CRC32, LZMA_CHECK_CRC32, LZMA_CHECK_CRC64};
  bytes out(lzma_stream_buffer_bound(data.size()));
  size_t out_pos = 0;
  EXPECT_EQ(lzma_stream_buffer_encode(filters, checks[rng() % 4], nullptr, data.data(), data.size(), out.data(),
                                      &out_pos, out.size()),
            LZMA_OK);
  out.resize(out_pos);
  return out;
}

// Needs a nonempty stream, because positions are taken modulo its size. Two of the five outcomes
// leave it whole, and a cut can go down to zero bytes.
void damage(bytes &s, std::mt19937 &rng) {
  switch (rng() % 5) {
    case 0: s[rng() % s.size()] ^= uint8_t(1u << (rng() % 8)); break;
    case 1: s.resize(rng() % s.size()); break;
    case 2: s[rng() % s.size()] = uint8_t(rng()); break;
    default: break;  // left whole
  }
}

TEST(XzDifferential, StreamsMadeByLiblzma) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 400; ++i) {
    // A third of the cases stay below 64 bytes, where the edge cases of tiny streams lie; the rest
    // reach up to 59999.
    size_t size = rng() % 3 == 0 ? rng() % 64 : rng() % 60000;
    bytes data = sample_data(size, rng());
    bytes s = encode(data, rng);
    damage(s, rng);
    // An empty verdict means agreement, which for a damaged stream can be a refusal.
    std::string verdict = judge_against_reference(s);
    ASSERT_EQ(verdict, "") << "case " << i << " (" << size << " bytes)";
  }
}

TEST(XzDifferential, StreamsMadeByTheXzTool) {
  bytes data = sample_data(20000, 77);
  for (const char *options : {"--check=none", "--check=crc32 -9e", "--check=crc32 --arm --lzma2=preset=6",
                              "--check=crc32 --block-size=3000", "--check=crc64", "--check=crc32 --x86 --lzma2",
                              "--check=crc32 --armthumb --lzma2"})
    EXPECT_EQ(judge_against_reference(xz_cli_compress(data, options)), "") << options;
}

TEST(XzDifferential, Noise) {
  std::mt19937 rng(999);
  for (int i = 0; i < 2000; ++i) {
    bytes s(rng() % 200);
    for (auto &b : s)
      b = uint8_t(rng());
    // The literal is split so that the 7 is not read as part of the hex escape; the sixth byte
    // copied is its terminating zero.
    if (i % 2 && s.size() >= 6)  // past the magic, into the header checks
      std::copy_n("\xFD" "7zXZ", 6, s.begin());
    ASSERT_EQ(judge_against_reference(s), "") << "case " << i;
  }
}

}  // namespace
