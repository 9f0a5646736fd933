// The CRC-32 of stream headers, block headers, the index and block checks.
// Its table lives with the embedding program, which gives its address.
#include "xz/xz_private.h"

namespace {
constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320;  // reflected
}

// Loops that run a few times, or once a boot: in the image, small beats
// fast.
#ifdef __clang__
#define NO_UNROLL _Pragma("clang loop unroll(disable)")
#else
#define NO_UNROLL
#endif

extern "C" void xz_crc32_init(void) {
  uint32_t *table = xz_crc32_table_address();
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    NO_UNROLL
    for (int k = 0; k < 8; ++k)
      r = (r >> 1) ^ (CRC32_POLYNOMIAL & (0u - (r & 1)));
    table[i] = r;
  }
}

namespace {

// One byte into the register.
inline uint32_t crc32_byte(const uint32_t *table, uint32_t crc, uint8_t byte) {
  return table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

}  // namespace

#if defined(__arm__) && !__STDC_HOSTED__

namespace xz_internal {

// The image's processors run one instruction after the other, so a word at
// a time, with one load for four bytes, beats lanes: XORed into the
// register, a little-endian word is its four bytes in order.
uint32_t crc32_update(const uint8_t *data, size_t len, uint32_t crc) {
  typedef uint32_t __attribute__((may_alias)) word;
  const uint32_t *table = xz_crc32_table_address();
  crc = ~crc;
  NO_UNROLL
  for (; len != 0 && (reinterpret_cast<uintptr_t>(data) & (sizeof(word) - 1)) != 0; --len)
    crc = crc32_byte(table, crc, *data++);
  const word *w = reinterpret_cast<const word *>(data);
  const word *words_end = w + len / sizeof(word);
  for (; w != words_end; ++w)
    crc = crc32_word(table, crc, *w);
  data = reinterpret_cast<const uint8_t *>(words_end);
  NO_UNROLL
  for (len %= sizeof(word); len != 0; --len)
    crc = crc32_byte(table, crc, *data++);
  return ~crc;
}

}  // namespace xz_internal

#else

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
      c0 = crc32_byte(table, c0, p0[i]);
      c1 = crc32_byte(table, c1, p1[i]);
      c2 = crc32_byte(table, c2, p2[i]);
      c3 = crc32_byte(table, c3, p3[i]);
    }
    uint32_t shift = zero_bytes_operator(lane);
    crc = gf2_multiply(c0, shift) ^ c1;
    crc = gf2_multiply(crc, shift) ^ c2;
    crc = gf2_multiply(crc, shift) ^ c3;
    data += 4 * lane;
    len -= 4 * lane;
  }
  while (len != 0) {
    crc = crc32_byte(table, crc, *data++);
    --len;
  }
  return ~crc;
}

}  // namespace xz_internal

#endif
