// The ARM branch-call filter, decoding side. The encoder turned the 24-bit
// word offset of every BL instruction (condition "always", bits 27-24 =
// 0xB) into an absolute target; decoding makes it relative again.
#include "xz/xz_private.h"

namespace xz_internal {

namespace {
constexpr uint8_t ARM_BL_ALWAYS = 0xEB;  // top byte of "BL <offset>"
constexpr uint32_t ARM_PC_AHEAD = 8;      // PC reads two instructions ahead
}

// Not inlined: in the image, arm_filter_decode_crc32 calls it too.
__attribute__((noinline)) void arm_filter_decode(arm_filter_state *f, uint8_t *buf, size_t size) {
  uint8_t *end = buf + (size & ~size_t(3));
  // The position of the instruction at p, less the program counter's lead.
  uint32_t bias = f->position + ARM_PC_AHEAD - uint32_t(reinterpret_cast<uintptr_t>(buf));
  for (uint8_t *p = buf; p != end; p += 4) {
    if (p[3] != ARM_BL_ALWAYS)
      continue;
    uint32_t target = (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16) << 2;
    uint32_t offset = (target - (uint32_t(reinterpret_cast<uintptr_t>(p)) + bias)) >> 2;
    p[0] = uint8_t(offset);
    p[1] = uint8_t(offset >> 8);
    p[2] = uint8_t(offset >> 16);
  }
  f->position += uint32_t(end - buf);
}

uint32_t arm_filter_decode_crc32(arm_filter_state *f, uint8_t *buf, size_t size) {
#if defined(__arm__) && !__STDC_HOSTED__
  // On the image's processors one pass over aligned words does both: each
  // word is loaded once, and an instruction's offset is its low 24 bits.
  typedef uint32_t __attribute__((may_alias)) word;
  if ((reinterpret_cast<uintptr_t>(buf) & (sizeof(word) - 1)) == 0) {
    const uint32_t *table = xz_crc32_table_address();
    word *w = reinterpret_cast<word *>(buf);
    word *end = w + size / sizeof(word);
    uint32_t bias = f->position + ARM_PC_AHEAD - uint32_t(reinterpret_cast<uintptr_t>(buf));
    uint32_t reg = ~0u;
    for (; w != end; ++w) {
      uint32_t v = *w;
      if (__builtin_expect(v >> 24 == ARM_BL_ALWAYS, 0)) {
        uint32_t target = v << 2;  // the top byte falls out with the mask
        uint32_t offset = (target - (uint32_t(reinterpret_cast<uintptr_t>(w)) + bias)) >> 2;
        v = (v & 0xFF000000) | (offset & 0x00FFFFFF);
        *w = v;
      }
      reg = crc32_word(table, reg, v);
    }
    size_t done = size & ~(sizeof(word) - 1);
    f->position += uint32_t(done);
    return crc32_update(buf + done, size - done, ~reg);
  }
#endif
  arm_filter_decode(f, buf, size);
  return crc32_update(buf, size, 0);
}

}  // namespace xz_internal
