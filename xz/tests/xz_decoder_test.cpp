// Streams made by the xz command-line tool, whole, cut, flipped and patched:
// the exact xz_ret, and byte-identical output for every accepted stream.
#include <gtest/gtest.h>

#include <functional>

#include "xz/tests/xz_test_support.h"

using namespace xz_test;

namespace {

// The patch table, the layout checks and the bit-flip loop count from here, so they rely on the
// stream header filling exactly the first 12 bytes.
constexpr size_t BLOCK_HEADER_OFFSET = 12;  // right after the stream header

// The static is built on the first call and shared by the tests below, so the reference stays
// valid and the original can be fetched again for comparison.
const bytes &mixed_data() {
  static const bytes d = sample_data(20000, 7);
  return d;
}

// Recomputes the CRC-32 at the end of a block or stream header after a patch.
void fix_block_header_crc(bytes &s, size_t at) {
  // The first header byte holds the size in four-byte units, less one: 2 means 12 bytes, so the
  // CRC covers 8 and sits at offset 8. A patch to this byte has to come before the call, because
  // it moves the CRC as well.
  size_t size = (size_t(s[at]) + 1) * 4;
  put_le32(&s[at + size - 4], crc32(&s[at], size - 4));
}

// The two flag bytes sit at offsets 6 and 7, behind the six magic bytes, and their CRC follows at
// 8 to 11. Without the repair a patched flag would be reported as a CRC mismatch instead of
// reaching the flag checks.
void fix_stream_flags_crc(bytes &s) { put_le32(&s[8], crc32(&s[6], 2)); }

// The spare 100 bytes let a decoder that produces too much show up as a size difference instead of
// running out of room. The whole input must be consumed and no heap block may be left after the
// call.
void expect_decodes_to(const bytes &stream, const bytes &expected) {
  decode_result r = decode(stream, expected.size() + 100);
  EXPECT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_TRUE(r.out == expected) << "output differs (" << r.out.size() << " of " << expected.size() << " bytes)";
  EXPECT_EQ(r.in_pos, stream.size());
  EXPECT_EQ(heap().live_blocks, 0u);
}

// One run of the command-line tool: its options and how many bytes of sample data it compresses.
struct accepted_case {
  const char *options;
  size_t size;
};

// GoogleTest finds this overload by argument type and uses it to describe the parameter in a
// failure, in place of a raw byte dump.
void PrintTo(const accepted_case &c, std::ostream *os) { *os << c.options << ", " << c.size << " bytes"; }

class AcceptedStream : public testing::TestWithParam<accepted_case> {};

TEST_P(AcceptedStream, DecodesToTheOriginal) {
  const accepted_case &c = GetParam();
  // The seed depends on the size alone, so cases of equal size compress the same data and differ
  // just in the options.
  bytes data = sample_data(c.size, uint32_t(c.size) + 3);
  expect_decodes_to(xz_cli_compress(data, c.options), data);
}

// Sizes 0 and 1 give the empty block list and a one-literal chunk; 20000 a
// mix of literals, matches and uncompressed chunks; 3 MB several LZMA
// chunks that carry the state over (and chunks past 2 MiB unpacked).
INSTANTIATE_TEST_SUITE_P(
    XzCli, AcceptedStream,
    testing::Values(accepted_case{"--check=none", 0}, accepted_case{"--check=crc32", 0},
                    accepted_case{"--check=none", 1}, accepted_case{"--check=crc32", 1},
                    accepted_case{"--check=none", 20000}, accepted_case{"--check=crc32", 20000},
                    accepted_case{"--check=crc32 -0", 20000}, accepted_case{"--check=crc32 -9e", 20000},
                    accepted_case{"--check=crc32 --arm --lzma2=preset=6", 20000},
                    accepted_case{"--check=crc32 --arm --lzma2=preset=9e", 1},
                    accepted_case{"--check=crc32 --lzma2=lc=0,lp=2,pb=0", 20000},
                    accepted_case{"--check=crc32 --lzma2=lc=4,lp=0,pb=4", 20000},
                    accepted_case{"--check=crc32 --lzma2=lc=1,lp=3,pb=2", 20000},
                    accepted_case{"--check=crc32 --block-size=3000", 20000},
                    accepted_case{"--check=crc32 -T2 --block-size=3000 --arm --lzma2=preset=1", 20000},
                    accepted_case{"--check=crc32 -1 --arm --lzma2=preset=1", 3000000}));

// Well-formed files that use a feature outside the accepted set, with the result that names the
// reason.
struct refused_case {
  const char *options;
  xz_ret expected;
};

void PrintTo(const refused_case &c, std::ostream *os) { *os << c.options; }

class RefusedSettings : public testing::TestWithParam<refused_case> {};

// The output area is exactly as large as the original, so a refusal cannot be put down to missing
// room. The heap check covers the early exits, which must give back their blocks too.
TEST_P(RefusedSettings, GiveTheirResult) {
  bytes s = xz_cli_compress(mixed_data(), GetParam().options);
  decode_result r = decode(s, mixed_data().size());
  EXPECT_EQ(r.ret, GetParam().expected);
  EXPECT_EQ(heap().live_blocks, 0u);
}

// The list covers other integrity checks, other filters, an ARM filter with a start offset and a
// chain of three filters. The last case is a different container without the xz magic, hence a
// format error and not an options error.
INSTANTIATE_TEST_SUITE_P(
    XzCli, RefusedSettings,
    testing::Values(refused_case{"--check=crc64", XZ_OPTIONS_ERROR},
                    refused_case{"--check=sha256", XZ_OPTIONS_ERROR},
                    refused_case{"--check=crc32 --armthumb --lzma2", XZ_OPTIONS_ERROR},
                    refused_case{"--check=crc32 --x86 --lzma2", XZ_OPTIONS_ERROR},
                    refused_case{"--check=crc32 --delta --lzma2", XZ_OPTIONS_ERROR},
                    refused_case{"--check=crc32 --arm=start=16 --lzma2", XZ_OPTIONS_ERROR},
                    refused_case{"--check=crc32 --x86 --arm --lzma2", XZ_OPTIONS_ERROR},
                    refused_case{"--check=crc32 --format=lzma", XZ_FORMAT_ERROR}));

// The name becomes part of the test name, so it must be unique and use just letters, digits and
// underscores.
struct patch_case {
  const char *name;
  std::function<void(bytes &)> patch;
  xz_ret expected;
};

// Patches of a CRC32-checked one-block stream (no sizes in the block
// header: LZMA2 filter flags at offsets 2 to 4 of it).
std::vector<patch_case> patch_cases() {
  // From H the block header holds the size byte, flags, filter id, property size, dictionary byte,
  // three padding bytes and the CRC; compressed data starts at H + 12.
  constexpr size_t H = BLOCK_HEADER_OFFSET;
  // Patches that repair the CRC reach the check behind it, the others stop at the CRC: nonzero
  // padding is a data error with a stale CRC and an options error with a right one. For
  // filter_flags_cut_by_header_size the size byte 1 means an 8-byte header, of which 4 precede the
  // CRC: size, flags, filter id and property size. The dictionary byte then falls outside.
  return {
      {"wrong_first_byte", [](bytes &s) { s[0] ^= 1; }, XZ_FORMAT_ERROR},
      {"stream_flags_crc", [](bytes &s) { s[8] ^= 1; }, XZ_DATA_ERROR},
      {"stream_flags_reserved", [](bytes &s) { s[6] = 1; fix_stream_flags_crc(s); }, XZ_OPTIONS_ERROR},
      {"check_type_crc64", [](bytes &s) { s[7] = 4; fix_stream_flags_crc(s); }, XZ_OPTIONS_ERROR},
      {"check_type_reserved", [](bytes &s) { s[7] = 2; fix_stream_flags_crc(s); }, XZ_OPTIONS_ERROR},
      {"block_header_crc", [](bytes &s) { s[H + 7] ^= 0x80; }, XZ_DATA_ERROR},
      {"dictionary_byte_40", [](bytes &s) { s[H + 4] = 40; fix_block_header_crc(s, H); }, XZ_OPTIONS_ERROR},
      {"dictionary_byte_39", [](bytes &s) { s[H + 4] = 39; fix_block_header_crc(s, H); }, XZ_STREAM_END},
      {"block_flag_reserved", [](bytes &s) { s[H + 1] |= 0x20; fix_block_header_crc(s, H); }, XZ_OPTIONS_ERROR},
      {"block_flag_three_filters", [](bytes &s) { s[H + 1] |= 0x02; fix_block_header_crc(s, H); }, XZ_OPTIONS_ERROR},
      {"lzma2_two_property_bytes", [](bytes &s) { s[H + 3] = 2; fix_block_header_crc(s, H); }, XZ_OPTIONS_ERROR},
      {"header_padding_not_zero", [](bytes &s) { s[H + 6] = 1; fix_block_header_crc(s, H); }, XZ_OPTIONS_ERROR},
      {"filter_flags_cut_by_header_size", [](bytes &s) { s[H] = 1; fix_block_header_crc(s, H); }, XZ_DATA_ERROR},
      {"compressed_data_bit", [](bytes &s) { s[H + 12 + 40] ^= 0x10; }, XZ_DATA_ERROR},
      {"check_field_bit", [](bytes &s) { s[s.size() - 12 - 12 - 1] ^= 1; }, XZ_DATA_ERROR},
      {"index_record", [](bytes &s) {
         // The 20000 unpacked bytes take three size bytes and the packed size two, so 1 + 1 + 2 +
         // 3 plus one of padding makes 8, and the CRC brings the index to 12.
         size_t index = s.size() - 12 - 12;  // one record: indicator, count, two sizes, padding, CRC
         // This changes the low byte of the recorded packed size by 4. With the index CRC
         // repaired, just the comparison with the block really decoded can notice it.
         s[index + 2] ^= 4;
         put_le32(&s[s.size() - 12 - 4], crc32(&s[index], 8));
       }, XZ_DATA_ERROR},
      {"index_crc", [](bytes &s) { s[s.size() - 13] ^= 1; }, XZ_DATA_ERROR},
      {"footer_crc", [](bytes &s) { s[s.size() - 12] ^= 1; }, XZ_DATA_ERROR},
      {"footer_backward_size", [](bytes &s) {
         // The footer is CRC, backward size, flags and magic, at 12, 8, 4 and 2 bytes from the
         // end. The CRC covers the six bytes of size and flags, so it is redone to leave the wrong
         // index size as the sole fault.
         s[s.size() - 8] += 1;
         put_le32(&s[s.size() - 12], crc32(&s[s.size() - 8], 6));
       }, XZ_DATA_ERROR},
      {"footer_flags_differ", [](bytes &s) {
         // The second flag byte now says no check while the stream header still says CRC32; each
         // is valid alone, and the mismatch is what must be refused.
         s[s.size() - 3] = 0;
         put_le32(&s[s.size() - 12], crc32(&s[s.size() - 8], 6));
       }, XZ_DATA_ERROR},
      {"footer_magic", [](bytes &s) { s[s.size() - 2] = 'Z'; }, XZ_DATA_ERROR},
      {"trailing_size_bytes", [](bytes &s) { s.insert(s.end(), {0xCC, 0x44, 0x49, 0x01}); }, XZ_STREAM_END},
      {"trailing_garbage", [](bytes &s) { s.insert(s.end(), {0xFF, 0x00, 0xFD, 0x37, 0x7A}); }, XZ_STREAM_END},
  };
}

void PrintTo(const patch_case &c, std::ostream *os) { *os << c.name; }

class PatchedStream : public testing::TestWithParam<patch_case> {};

TEST_P(PatchedStream, GivesItsResult) {
  bytes s = xz_cli_compress(mixed_data(), "--check=crc32");
  // These two checks guard the fixed offsets of the patch table: if the tool wrote size fields or
  // another filter first, the patches would hit the wrong bytes.
  ASSERT_EQ(s[BLOCK_HEADER_OFFSET + 1], 0x00);  // no sizes in the block header
  ASSERT_EQ(s[BLOCK_HEADER_OFFSET + 2], 0x21);
  // Taken before the patch, since the trailing-byte cases lengthen the stream and the decoder must
  // still stop at the old end.
  size_t stream_size = s.size();
  GetParam().patch(s);
  decode_result r = decode(s, mixed_data().size());
  EXPECT_EQ(r.ret, GetParam().expected);
  if (r.ret == XZ_STREAM_END) {
    EXPECT_TRUE(r.out == mixed_data());
    EXPECT_EQ(r.in_pos, stream_size);  // nothing after the footer is read
  }
  EXPECT_FALSE(r.wrote_past_bound);
  EXPECT_EQ(heap().live_blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Patches, PatchedStream, testing::ValuesIn(patch_cases()),
                         [](const testing::TestParamInfo<patch_case> &i) { return std::string(i.param.name); });

// Cuts at every length from 0 to one byte short of the whole. The second option set has no
// integrity check, so there the structure alone must reveal the missing end.
TEST(XzStream, EveryTruncationIsDataError) {
  for (const char *options : {"--check=crc32", "--check=none --arm --lzma2"}) {
    bytes full = xz_cli_compress(sample_data(3000, 11), options);
    for (size_t len = 0; len < full.size(); ++len) {
      bytes cut(full.begin(), full.begin() + len);
      ASSERT_EQ(decode(cut, 3000).ret, XZ_DATA_ERROR) << options << ", cut to " << len;
    }
  }
}

// Runs from the block header to the end of the check field; the last 24 bytes, 12 of index and 12
// of footer, are left out. Which error comes back depends on the field hit, so the test asks just
// that the stream is not accepted.
TEST(XzStream, EveryBitFlipInABlockIsRefused) {
  bytes data = sample_data(600, 5);
  bytes s = xz_cli_compress(data, "--check=crc32");
  for (size_t bit = 8 * BLOCK_HEADER_OFFSET; bit < 8 * (s.size() - 24); ++bit) {
    bytes flipped = s;
    flipped[bit / 8] ^= uint8_t(1 << (bit % 8));
    decode_result r = decode(flipped, data.size());
    ASSERT_NE(r.ret, XZ_STREAM_END) << "bit " << bit;
    ASSERT_FALSE(r.wrote_past_bound);
  }
}

// Input that agrees with the magic as far as it goes counts as cut short, while a contradicting
// byte makes it a foreign format, even when the input is shorter than the magic.
TEST(XzStream, NotXzAtAll) {
  EXPECT_EQ(decode({}, 100).ret, XZ_DATA_ERROR);           // ends before the magic
  EXPECT_EQ(decode({0xFD, '7'}, 100).ret, XZ_DATA_ERROR);  // a prefix of it
  EXPECT_EQ(decode({'a', 'b', 'c'}, 100).ret, XZ_FORMAT_ERROR);
}

TEST(XzStream, SecondStreamIsNotRead) {
  bytes first = sample_data(5000, 1), second = sample_data(5000, 2);
  bytes s = xz_cli_compress(first, "--check=crc32");
  size_t first_size = s.size();
  bytes t = xz_cli_compress(second, "--check=crc32");
  s.insert(s.end(), t.begin(), t.end());
  // Room for both originals, 10000 bytes in all, so stopping after the first stream cannot come
  // from a full output area.
  decode_result r = decode(s, 20000);
  EXPECT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_TRUE(r.out == first);
  EXPECT_EQ(r.in_pos, first_size);
}

// An index must agree with the blocks in its sizes, not only in their CRC:
// records forged to keep that CRC, in either size, are corrupt data.
TEST(XzStream, IndexRecordsKeepingTheirCrcButNotTheBlockSizesAreRefused) {
  bytes s = xz_cli_compress(mixed_data(), "--check=crc32 --block-size=6000");
  ASSERT_EQ(decode(s, mixed_data().size()).ret, XZ_STREAM_END);
  for (auto [unpadded_step, uncompressed_step] : {std::pair<uint64_t, uint64_t>{0, 1}, {4, 0}}) {
    bytes forged = with_forged_index_records(s, unpadded_step, uncompressed_step);
    bytes out;
    size_t in_pos;
    EXPECT_EQ(reference_decode(forged, mixed_data().size(), &out, &in_pos), LZMA_DATA_ERROR);
    decode_result r = decode(forged, mixed_data().size());
    EXPECT_EQ(r.ret, XZ_DATA_ERROR) << "unpadded +" << unpadded_step << ", uncompressed +" << uncompressed_step;
    EXPECT_EQ(heap().live_blocks, 0u);
  }
}

TEST(XzStream, OutputBoundIsHonoured) {
  // LZMA chunks (text) and uncompressed chunks (noise).
  bytes noise(5000);
  // A fixed formula rather than a random source, so each run compresses the same bytes.
  for (size_t i = 0; i < noise.size(); ++i)
    noise[i] = uint8_t((i * 2654435761u) >> 13);
  for (const bytes &data : {mixed_data(), noise}) {
    bytes s = xz_cli_compress(data, "--check=crc32");
    // For the 20000-byte sample these are 0, 1, 10000 and 19999: no room, almost none, a stop
    // midway and one byte too few.
    for (size_t capacity : {size_t(0), size_t(1), data.size() / 2, data.size() - 1}) {
      decode_result r = decode(s, capacity);
      EXPECT_EQ(r.ret, XZ_BUF_ERROR) << "capacity " << capacity;
      EXPECT_FALSE(r.wrote_past_bound) << "capacity " << capacity;
    }
    // The exact size must be enough, so the decoder may not ask for slack beyond the original.
    decode_result exact = decode(s, data.size());
    EXPECT_EQ(exact.ret, XZ_STREAM_END);
    EXPECT_TRUE(exact.out == data);
    EXPECT_FALSE(exact.wrote_past_bound);
  }
}

TEST(XzHeap, ThreeBlocksWithinTheBudgetGivenBack) {
  reset_heap_record();
  bytes s = xz_cli_compress(mixed_data(), "--check=crc32 --arm --lzma2");
  decode_result r = decode(s, mixed_data().size());
  EXPECT_EQ(r.ret, XZ_STREAM_END);
  // An assertion that ends the test, because the lines below index the recorded sizes, which are
  // in order of allocation.
  ASSERT_EQ(heap().block_sizes.size(), 3u);  // nothing taken while decoding
  // The decoder state and the filter state are small; the LZMA2 state,
  // cut last, holds the probabilities.
  EXPECT_LT(heap().block_sizes[0], heap().block_sizes[2]);
  EXPECT_LT(heap().block_sizes[1], heap().block_sizes[2]);
  EXPECT_LE(heap().peak_bytes, 29720u);
  EXPECT_EQ(heap().live_blocks, 0u);
}

// Fails the first, second and third allocation in turn. Init must return null and free the blocks
// it already got, since the caller has no handle to release them with.
TEST(XzHeap, InitGivesBackWhatItCutWhenABlockFails) {
  xz_crc32_init();
  for (size_t fail_at = 0; fail_at < 3; ++fail_at) {
    heap().fail_at = fail_at;
    reset_heap_record();
    EXPECT_EQ(xz_dec_init(XZ_SINGLE, 0), nullptr);
    EXPECT_EQ(heap().live_blocks, 0u) << "failing allocation " << fail_at;
  }
  // The heap record is shared between tests, so the failure point is moved out of reach again. The
  // checks in the loop do not end the test, which lets this line run even after one fails.
  heap().fail_at = SIZE_MAX;
}

// Both multi-call modes are refused before any block stays allocated. The final call shows that
// ending a null decoder, as a caller may do after a failed init, returns normally.
TEST(XzHeap, OnlySingleCallModeIsBuilt) {
  reset_heap_record();
  EXPECT_EQ(xz_dec_init(XZ_PREALLOC, 1 << 20), nullptr);
  EXPECT_EQ(xz_dec_init(XZ_DYNALLOC, 1 << 20), nullptr);
  EXPECT_EQ(heap().live_blocks, 0u);
  xz_dec_end(nullptr);
}

// Entry 128 is the polynomial itself: seven right shifts bring its single set bit to the bottom,
// and the eighth step shifts it out and applies the polynomial. Entry 0 has no bit set and stays
// zero.
TEST(XzCrc32, TableIsTheReflectedPolynomial) {
  xz_crc32_init();
  const uint32_t *t = xz_crc32_table_address();
  EXPECT_EQ(t[0], 0u);
  EXPECT_EQ(t[1], 0x77073096u);
  EXPECT_EQ(t[128], 0xEDB88320u);
  EXPECT_EQ(t[255], 0x2D02EF8Du);
}

}  // namespace
