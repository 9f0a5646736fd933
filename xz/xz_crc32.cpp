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

namespace {

// Below this many bytes the lanes do not pay for their combination.
constexpr size_t LANES_MIN = 256;

// Product in GF(2)[x] modulo the polynomial, in the reflected bit order of
// the CRC register (bit 31 is x^0).
uint32_t gf2_multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit)
      product ^= b;
    b = (b >> 1) ^ (CRC32_POLYNOMIAL & (0u - (b & 1)));
  }
  return product;
}

// x^(8n) modulo the polynomial: what n zero bytes do to the register.
uint32_t zero_bytes_operator(size_t n) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t power = 1u << 23;   // x^8
  for (; n != 0; n >>= 1) {
    if (n & 1)
      result = gf2_multiply(result, power);
    power = gf2_multiply(power, power);
  }
  return result;
}

}  // namespace

namespace xz_internal {

uint32_t crc32_update(const uint8_t *data, size_t len, uint32_t crc) {
  const uint32_t *table = xz_crc32_table_address();
  crc = ~crc;
  // A byte at a time, each step waits for the table load of the one before.
  // Four lanes over four quarters of the buffer keep four such chains in
  // flight; the register is linear, so the lanes' results combine into the
  // one of the whole: crc(A B) = crc(A) * x^(8 |B|) + crc_from_zero(B).
  if (len >= LANES_MIN) {
    size_t lane = len / 4;
    const uint8_t *p0 = data;
    const uint8_t *p1 = p0 + lane;
    const uint8_t *p2 = p1 + lane;
    const uint8_t *p3 = p2 + lane;
    uint32_t c0 = crc, c1 = 0, c2 = 0, c3 = 0;
    for (size_t i = 0; i < lane; ++i) {
      c0 = table[(c0 ^ p0[i]) & 0xFF] ^ (c0 >> 8);
      c1 = table[(c1 ^ p1[i]) & 0xFF] ^ (c1 >> 8);
      c2 = table[(c2 ^ p2[i]) & 0xFF] ^ (c2 >> 8);
      c3 = table[(c3 ^ p3[i]) & 0xFF] ^ (c3 >> 8);
    }
    uint32_t shift = zero_bytes_operator(lane);
    crc = gf2_multiply(c0, shift) ^ c1;
    crc = gf2_multiply(crc, shift) ^ c2;
    crc = gf2_multiply(crc, shift) ^ c3;
    data += 4 * lane;
    len -= 4 * lane;
  }
  while (len != 0) {
    crc = table[(crc ^ *data++) & 0xFF] ^ (crc >> 8);
    --len;
  }
  return ~crc;
}

}  // namespace xz_internal
