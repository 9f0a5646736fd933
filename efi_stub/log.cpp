#include "efi_stub/log.h"

#include "efi_stub/boot_options.h"
#include "efi_stub/format.h"
#include "efi_stub/system_table.h"

namespace {

// The chunk holds at most 127 units and its NUL. It is written once it
// holds 126 units or more; one input character adds at most two units (CR
// and LF, or a surrogate pair), so neither pair is ever split.
constexpr unsigned chunk_units = 128;
constexpr unsigned chunk_flush_at = 126;

constexpr int no_level = -1;

// Leading one bits of a byte: the leading zeros of its complement, taken
// as the top byte of a word whose low bits are ones.
unsigned leading_ones(uint8_t byte) {
  return static_cast<unsigned>(__builtin_clz(~(static_cast<uint32_t>(byte) << 24)));
}

// Decodes the n-byte sequence at text (n = 2, 3 or 4) and gives its code
// point, or -1 when the sequence is not valid: a follow-on byte that is not
// 10xxxxxx (the terminating NUL among them, so nothing beyond it is read), a
// code point of 0x110000 or above, a surrogate, or an overlong form.
int32_t decode_sequence(const uint8_t *text, unsigned n) {
  uint32_t code_point = text[0] & (0x7Fu >> n);
  for (unsigned i = 1; i < n; i++) {
    if ((text[i] & 0xC0) != 0x80)
      return -1;
    code_point = (code_point << 6) | (text[i] & 0x3F);
  }
  static constexpr uint32_t shortest_from[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < shortest_from[n] || code_point >= 0x110000 ||
      (code_point >= 0xD800 && code_point <= 0xDFFF))
    return -1;
  return static_cast<int32_t>(code_point);
}

}  // namespace

extern "C" EFI_STATUS output_utf16(const CHAR16 *text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console = system_table->ConOut;
  return console->OutputString(console, text);
}

extern "C" void output_utf8(const char *text) {
  const uint8_t *in = reinterpret_cast<const uint8_t *>(text);
  CHAR16 chunk[chunk_units];
  unsigned used = 0;

  while (*in) {
    uint8_t byte = *in;
    if (byte == '\n')
      chunk[used++] = u'\r';

    unsigned n = leading_ones(byte);
    int32_t code_point = -1;
    if (n >= 2 && n <= 4)
      code_point = decode_sequence(in, n);

    if (n == 0) {
      chunk[used++] = byte;
      in++;
    } else if (code_point < 0) {
      // Shown as the character with the byte's value; the next byte is
      // examined afresh.
      chunk[used++] = byte;
      in++;
    } else if (code_point < 0x10000) {
      chunk[used++] = static_cast<CHAR16>(code_point);
      in += n;
    } else {
      uint32_t offset = static_cast<uint32_t>(code_point) - 0x10000;
      chunk[used++] = static_cast<CHAR16>(0xD800 + (offset >> 10));
      chunk[used++] = static_cast<CHAR16>(0xDC00 + (offset & 0x3FF));
      in += n;
    }

    if (used >= chunk_flush_at || *in == 0) {
      chunk[used] = 0;
      // A chunk the console refuses is lost; there is nowhere else to
      // report it, and the next chunk is still written.
      output_utf16(chunk);
      used = 0;
    }
  }
}

extern "C" int32_t log_message(const char *format, ...) {
  int level = no_level;
  const char *text = format;
  if (format[0] == LOG_LEVEL_MARK[0]) {
    char mark = format[1];
    if (mark >= '0' && mark <= '7') {
      level = mark - '0';
      text = format + 2;
    } else if (mark == 'c') {
      text = format + 2;
    }
  }
  if (level >= log_level)
    return 0;
  if (level != no_level)
    output_utf8("EFI stub: ");

  char buffer[LOG_MESSAGE_BUFFER_SIZE];
  va_list arguments;
  va_start(arguments, format);
  uint32_t length = static_cast<uint32_t>(vsnprintf(buffer, sizeof buffer, text, arguments));
  va_end(arguments);

  output_utf8(buffer);
  if (length >= LOG_MESSAGE_BUFFER_SIZE) {
    output_utf8("[Message truncated]\n");
    return -1;
  }
  return static_cast<int32_t>(length);
}
