// The CRC-32 of stream headers, block headers, the index and block checks.
// Its table lives with the embedding program, which gives its address.
#include "xz/xz_private.h"

namespace {
constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320;  // reflected
}

extern "C" void xz_crc32_init(void) {
  uint32_t *table = xz_crc32_table_address();
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k)
      r = (r >> 1) ^ (CRC32_POLYNOMIAL & (0u - (r & 1)));
    table[i] = r;
  }
}

namespace xz_internal {

uint32_t crc32_update(const uint8_t *data, size_t len, uint32_t crc) {
  const uint32_t *table = xz_crc32_table_address();
  crc = ~crc;
  // Four bytes a round: the loop overhead is shared, the dependency chain
  // through the table is the same.
  while (len >= 4) {
    crc = table[(crc ^ data[0]) & 0xFF] ^ (crc >> 8);
    crc = table[(crc ^ data[1]) & 0xFF] ^ (crc >> 8);
    crc = table[(crc ^ data[2]) & 0xFF] ^ (crc >> 8);
    crc = table[(crc ^ data[3]) & 0xFF] ^ (crc >> 8);
    data += 4;
    len -= 4;
  }
  while (len != 0) {
    crc = table[(crc ^ *data++) & 0xFF] ^ (crc >> 8);
    --len;
  }
  return ~crc;
}

}  // namespace xz_internal
