// The target decoder program around the decoder's image objects.
//
// With an embedded stream (the benchmark) it decodes it once into the
// output area, the way the boot core's glue does, and writes the output to
// standard output.
//
// Without one (the tests) it reads cases from standard input until its end,
// each a 32-bit output capacity, a 32-bit stream length and the stream
// (little-endian), and writes for each the decoder's result, in_pos,
// out_pos and whether the 64 bytes behind the capacity stayed untouched
// (32-bit words), then the output.
//
// Exit status 0, or 1 when the embedded stream fails, 2 when input or
// output fail or a case does not fit.
#include "string_routines/string_routines.h"
#include "xz/xz.h"

extern "C" {
extern const uint8_t stream_start[];
extern const uint32_t stream_size;  // 0 without an embedded stream
extern uint8_t input_area[], input_area_end[];
extern uint8_t output_area[], output_area_end[];
long sys_read(int fd, void *buffer, size_t length);
long sys_write(int fd, const void *buffer, size_t length);
int target_main(void);
}

namespace {

// The decoder's blocks come from a bump heap that is reset when the last
// one is given back, like the boot core's.
constexpr size_t HEAP_SIZE = 64 * 1024;
alignas(8) uint8_t heap[HEAP_SIZE];
size_t heap_next;
int heap_live;
uint32_t crc32_table[256];

constexpr int STDIN = 0;
constexpr int STDOUT = 1;
constexpr size_t GUARD_SIZE = 64;
constexpr uint8_t GUARD_BYTE = 0xA5;

bool write_all(const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (len != 0) {
    long n = sys_write(STDOUT, p, len);
    if (n <= 0)
      return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

xz_ret decode(const uint8_t *in, size_t in_size, size_t out_size, xz_buf *b) {
  *b = xz_buf{in, 0, in_size, output_area, 0, out_size};
  xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
  if (s == nullptr)
    return XZ_MEM_ERROR;
  xz_ret ret = xz_dec_run(s, b);
  xz_dec_end(s);
  return ret;
}

int decode_embedded() {
  xz_buf b;
  if (decode(stream_start, stream_size, size_t(output_area_end - output_area), &b) !=
      XZ_STREAM_END)
    return 1;
  return write_all(output_area, b.out_pos) ? 0 : 2;
}

int decode_cases() {
  size_t have = 0;
  for (;;) {
    long n = sys_read(STDIN, input_area + have, size_t(input_area_end - input_area) - have);
    if (n < 0)
      return 2;
    if (n == 0)
      break;
    have += size_t(n);
  }
  size_t room = size_t(output_area_end - output_area);
  for (size_t at = 0; at < have;) {
    if (have - at < 8)
      return 2;
    size_t capacity = le32(input_area + at);
    size_t size = le32(input_area + at + 4);
    at += 8;
    if (size > have - at || capacity > room - GUARD_SIZE)
      return 2;
    memset(output_area, 0, capacity);
    memset(output_area + capacity, GUARD_BYTE, GUARD_SIZE);
    xz_buf b;
    uint32_t result[4];
    result[0] = decode(input_area + at, size, capacity, &b);
    result[1] = uint32_t(b.in_pos);
    result[2] = uint32_t(b.out_pos);
    result[3] = 1;
    for (size_t i = 0; i < GUARD_SIZE; ++i)
      if (output_area[capacity + i] != GUARD_BYTE)
        result[3] = 0;
    if (!write_all(result, sizeof result) || !write_all(output_area, b.out_pos))
      return 2;
    at += size;
  }
  return 0;
}

}  // namespace

extern "C" void *xz_alloc(size_t size) {
  size_t at = (heap_next + 3) & ~size_t(3);
  if (at + size > HEAP_SIZE)
    return nullptr;
  heap_next = at + size;
  ++heap_live;
  return heap + at;
}

extern "C" void xz_free(void *) {
  if (--heap_live == 0)
    heap_next = 0;
}

extern "C" uint32_t *xz_crc32_table_address(void) { return crc32_table; }

extern "C" int target_main(void) {
  xz_crc32_init();
  return stream_size != 0 ? decode_embedded() : decode_cases();
}
