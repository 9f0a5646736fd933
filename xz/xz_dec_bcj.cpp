// The ARM branch-call filter, decoding side. The encoder turned the 24-bit
// word offset of every BL instruction (condition "always", bits 27-24 =
// 0xB) into an absolute target; decoding makes it relative again.
#include "xz/xz_private.h"

namespace xz_internal {

namespace {
constexpr uint8_t ARM_BL_ALWAYS = 0xEB;  // top byte of "BL <offset>"
constexpr uint32_t ARM_PC_AHEAD = 8;      // PC reads two instructions ahead
}

void arm_filter_decode(arm_filter_state *f, uint8_t *buf, size_t size) {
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

}  // namespace xz_internal
