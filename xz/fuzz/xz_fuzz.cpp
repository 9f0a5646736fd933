// The first byte picks the input: odd, the remaining bytes as they are;
// even, a stream that liblzma makes from the remaining bytes with settings
// taken from the second byte, then damaged at a place taken from the third
// and fourth. Any disagreement with liblzma's verdict aborts.
#include <lzma.h>

#include <cstdio>
#include <cstdlib>

#include "xz/tests/xz_test_support.h"

using namespace xz_test;

namespace {

bytes make_stream(const uint8_t *data, size_t size) {
  uint8_t settings = size > 0 ? data[0] : 0;
  uint32_t where = size > 2 ? uint32_t(data[1]) << 8 | data[2] : 0;
  const uint8_t *payload = data + (size > 3 ? 3 : size);
  size_t payload_size = size - (size > 3 ? 3 : size);

  lzma_options_lzma lzma;
  lzma_lzma_preset(&lzma, settings & 1);
  lzma.lc = (settings >> 1) % 5;
  lzma.lp = 0;
  lzma.pb = (settings >> 4) % 5;
  lzma_filter filters[3];
  size_t n = 0;
  if (settings & 0x80)
    filters[n++] = {LZMA_FILTER_ARM, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &lzma};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  lzma_check check = (settings & 0x40) ? LZMA_CHECK_NONE : LZMA_CHECK_CRC32;
  bytes s(lzma_stream_buffer_bound(payload_size));
  size_t pos = 0;
  if (lzma_stream_buffer_encode(filters, check, lzma_block_pool(), payload, payload_size, s.data(), &pos, s.size()) != LZMA_OK)
    std::abort();
  s.resize(pos);
  size_t at = where % s.size();
  switch ((where >> 14) & 3) {
    case 0: s[at] ^= uint8_t(1u << (where & 7)); break;
    case 1: s.resize(at); break;
    case 2: s[at] = uint8_t(where >> 3); break;
    default: break;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  bytes input = (data[0] & 1) ? bytes(data + 1, data + size) : make_stream(data + 1, size - 1);
  std::string verdict = judge_against_reference(input);
  if (!verdict.empty()) {
    std::fprintf(stderr, "disagreement with liblzma: %s\n", verdict.c_str());
    std::abort();
  }
  return 0;
}
