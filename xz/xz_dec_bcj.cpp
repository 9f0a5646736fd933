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
  uint32_t position = f->position;
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    if (buf[i + 3] != ARM_BL_ALWAYS)
      continue;
    uint32_t target = (uint32_t(buf[i]) | uint32_t(buf[i + 1]) << 8 | uint32_t(buf[i + 2]) << 16) << 2;
    uint32_t offset = (target - (position + uint32_t(i) + ARM_PC_AHEAD)) >> 2;
    buf[i] = uint8_t(offset);
    buf[i + 1] = uint8_t(offset >> 8);
    buf[i + 2] = uint8_t(offset >> 16);
  }
  f->position = position + uint32_t(i);
}

}  // namespace xz_internal
