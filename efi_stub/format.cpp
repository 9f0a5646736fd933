#include "efi_stub/format.h"

#include "efi_stub/uefi.h"
#include "string_routines/string_routines.h"

namespace {

// Flags of one conversion specification. The first five are set by the
// characters of flag_characters, in that order.
enum : uint32_t {
  flag_zero_fill = 1u << 0,
  flag_plus = 1u << 1,
  flag_space = 1u << 2,
  flag_left = 1u << 3,
  flag_alternate = 1u << 4,
  flag_signed = 1u << 5,
  flag_lowercase = 1u << 6,
  flag_wide = 1u << 7,
};
constexpr const char *flag_characters = "0+ -#";

constexpr int32_t precision_absent = -1;
constexpr uint32_t string_limit_absent = 0x7FFFFFFF;
// A 64-bit value in octal has 22 digits; base 10 writes five groups of four.
constexpr unsigned digit_buffer_size = 24;
constexpr unsigned pointer_default_precision = 8;
constexpr uint8_t hex_lowercase_bit = 0x20;
constexpr uint32_t replacement_character = 0xFFFD;

// The output: the storage rule is the one place that writes the buffer.
struct output {
  char *buffer;
  uint32_t size;
  // Length of the text so far, stored or not; it passes size once the output is cut.
  uint32_t count;

  void put(char c) {
    if (count < size)
      buffer[count] = c;
    count++;
  }

  // A zero or negative n writes nothing, so callers can pass the fill of a field that is already
  // wider than its width.
  void put_repeated(char c, int32_t n) {
    for (; n > 0; n--)
      put(c);
  }

  // A UTF-8 sequence of 2 to 4 bytes, stored whole or not at all: a NUL
  // goes first at its first byte, and the bytes only when the byte after
  // the sequence still lies in the buffer.
  void put_sequence(const uint8_t *bytes, uint32_t n) {
    // With size 8 and count 6, a 3-byte sequence does not fit (3 < 2 fails), so only the NUL at
    // index 6 is stored. The count then becomes 9, at or past size, so no later character can land
    // behind that NUL.
    if (count < size) {
      buffer[count] = 0;
      if (n < size - count)
        memcpy(buffer + count, bytes, n);
    }
    count += n;
  }
};

// Everything of one field but the output: the field output rule writes it.
struct field {
  uint32_t flags;
  int32_t width;
  char sign;         // 0 when none
  char prefix;       // 'x' or 'X' for the prefix 0x or 0X, 0 when none
  int32_t zeros;     // leading zeros
  const void *body;  // bytes, or UTF-16 units with flag_wide
  uint32_t length;   // bytes of the body as output (UTF-8 bytes when wide)
};

// Bytes of UTF-8 that a UTF-16 string takes, at most limit: a character is
// taken only when it fits whole, and a high surrogate only when four bytes
// still fit.
uint32_t utf16_counted_bytes(const CHAR16 *text, uint32_t limit) {
  uint32_t count = 0;
  while (count < limit && *text != 0) {
    if (is_high_surrogate(*text) && limit - count < 4)
      break;
    uint32_t units;
    uint32_t bytes = utf8_length(utf16_code_point(text, &units));
    if (bytes > limit - count)
      break;
    count += bytes;
    text += units;
  }
  return count;
}

// Writes the first `bytes` bytes of the UTF-8 form of text (as counted by
// utf16_counted_bytes).
void put_utf16_as_utf8(output &out, const CHAR16 *text, uint32_t bytes) {
  while (bytes != 0) {
    uint32_t units;
    uint32_t code_point = utf16_code_point(text, &units);
    text += units;
    uint32_t n = utf8_length(code_point);
    bytes -= n;
    if (n == 1) {
      out.put(static_cast<char>(code_point));
      continue;
    }
    // Follow-on bytes of six bits each from the last, then the lead byte
    // (0xC0, 0xE0 or 0xF0 for 2, 3 or 4 bytes) with the bits left.
    uint8_t sequence[4];
    for (uint32_t k = n - 1; k > 0; k--, code_point >>= 6)
      sequence[k] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    sequence[0] = static_cast<uint8_t>((0xF00 >> n) | code_point);
    out.put_sequence(sequence, n);
  }
}

// The field output rule: leading fill (without left), sign, prefix,
// leading zeros, the body, trailing fill (with left).
void put_field(output &out, const field &f) {
  int32_t fill = f.width - (f.sign ? 1 : 0) - (f.prefix ? 2 : 0) - f.zeros - static_cast<int32_t>(f.length);
  if (!(f.flags & flag_left))
    out.put_repeated(' ', fill);
  if (f.sign)
    out.put(f.sign);
  if (f.prefix) {
    out.put('0');
    out.put(f.prefix);
  }
  out.put_repeated('0', f.zeros);
  if (f.flags & flag_wide) {
    put_utf16_as_utf8(out, static_cast<const CHAR16 *>(f.body), f.length);
  } else {
    const char *body = static_cast<const char *>(f.body);
    for (uint32_t i = 0; i < f.length; i++)
      out.put(body[i]);
  }
  if (f.flags & flag_left)
    out.put_repeated(' ', fill);
}

// The decimal digits of a non-zero value, least significant first, ending
// at end; gives the first digit. Four 16-bit limbs are summed in base 10000
// column by column (2^16, 2^32 and 2^48 split into base-10000 digits), so
// only 32-bit products and divisions by 10000 occur.
char *write_decimal(char *end, uint64_t value) {
  uint32_t a0 = static_cast<uint32_t>(value) & 0xFFFF;
  uint32_t a1 = static_cast<uint32_t>(value >> 16) & 0xFFFF;
  uint32_t a2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
  uint32_t a3 = static_cast<uint32_t>(value >> 48) & 0xFFFF;

  // The factors are the base-10000 digits of the powers: 65536 is 6|5536, 2^32 is 42|9496|7296 and
  // 2^48 is 281|4749|7671|0656. For value 65536 only a1 is 1, so this column writes 5536 and the
  // next one 0006. The largest sum here is 65535 * 13489, about 884 million, well inside 32 bits.
  uint32_t carry = write_four_digits_and_divide(end, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
  carry = write_four_digits_and_divide(end - 4, 6 * a1 + 9496 * a2 + 7671 * a3 + carry);
  carry = write_four_digits_and_divide(end - 8, 42 * a2 + 4749 * a3 + carry);
  carry = write_four_digits_and_divide(end - 12, 281 * a3 + carry);
  // The last carry is at most 1844, the leading group of 2^64 - 1, so it fits four digits without
  // another division.
  write_four_digits(end - 16, carry);

  char *first = end - 20;
  // Needs a non-zero value: some digit then differs from '0' and stops the scan before end.
  while (*first == '0')
    first++;
  return first;
}

// An integer or pointer field of value (already widened to 64 bits) with
// its digits in the buffer that ends at end. Kept apart from the walk,
// whose registers it would otherwise crowd.
__attribute__((noinline)) void put_integer(output &out, field &f, int32_t precision, unsigned base, uint64_t value, char *end) {
  if (f.flags & flag_signed) {
    if (static_cast<int64_t>(value) < 0) {
      f.sign = '-';
      value = 0 - value;
    } else if (f.flags & flag_plus) {
      f.sign = '+';
    } else if (f.flags & flag_space) {
      f.sign = ' ';
    }
  }

  char *first = end;
  if (base == 10) {
    if (value != 0)
      first = write_decimal(end, value);
  } else {
    // Octal and hexadecimal digits come three or four bits at a time.
    unsigned shift = base == 8 ? 3 : 4;
    uint8_t lowercase = (f.flags & flag_lowercase) ? hex_lowercase_bit : 0;
    for (; value; value >>= shift)
      *--first = static_cast<char>("0123456789ABCDEF"[value & (base - 1)] | lowercase);
  }
  int32_t digit_count = static_cast<int32_t>(end - first);

  int32_t field_length = precision < 0 ? 1 : precision;
  if (field_length < digit_count)
    field_length = digit_count;

  if (f.flags & flag_alternate) {
    if (base == 8 && field_length == digit_count)
      field_length++;
    else if (base == 16 && field_length > 0)
      f.prefix = (f.flags & flag_lowercase) ? 'x' : 'X';
  }
  if (f.flags & flag_zero_fill) {
    int32_t room = f.width - (f.sign ? 1 : 0) - (f.prefix ? 2 : 0);
    if (field_length < room)
      field_length = room;
  }

  f.zeros = field_length - digit_count;
  f.body = first;
  f.length = static_cast<uint32_t>(digit_count);
  put_field(out, f);
}

bool is_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

}  // namespace

extern "C" uint32_t utf16_code_point(const CHAR16 *text, uint32_t *units) {
  uint32_t unit = text[0];
  *units = 1;
  if (is_high_surrogate(unit) && is_low_surrogate(text[1])) {
    *units = 2;
    return 0x10000 + ((unit - 0xD800) << 10) + (text[1] - 0xDC00);
  }
  return is_surrogate(unit) ? replacement_character : unit;
}

extern "C" void write_four_digits(char *end, uint32_t value) {
  // Works from the last digit to the first and always fills four places: 57 becomes "0057".
  for (int i = 1; i <= 4; i++) {
    end[-i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

extern "C" uint32_t write_four_digits_and_divide(char *end, uint32_t value) {
  uint32_t quotient = value / 10000;
  // Multiplying back gives the remainder without a second division: 123456 stores "3456" and
  // returns 12.
  write_four_digits(end, value - quotient * 10000);
  return quotient;
}

extern "C" int32_t read_format_number(const char **format, va_list *arguments) {
  const char *p = *format;
  if (*p == '*') {
    *format = p + 1;
    return va_arg(*arguments, int);
  }
  // Unsigned, so that a very long run of digits wraps instead of overflowing a signed integer.
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9')
    value = value * 10 + static_cast<uint32_t>(*p++ - '0');
  *format = p;
  return static_cast<int32_t>(value);
}

extern "C" int vsnprintf(char *buffer, size_t size, const char *format, va_list arguments_in) {
  output out{buffer, static_cast<uint32_t>(size), 0};
  va_list arguments;
  va_copy(arguments, arguments_in);

  const char *p = format;
  while (*p) {
    // A plain character, or the second '%' of "%%".
    if (*p != '%' || p[1] == '%') {
      if (*p == '%')
        p++;
      out.put(*p++);
      continue;
    }
    p++;

    field f{};
    for (const char *flag; *p && (flag = strchr(flag_characters, *p)) != nullptr; p++)
      f.flags |= 1u << (flag - flag_characters);

    f.width = read_format_number(&p, &arguments);
    if (f.width < 0) {
      f.flags |= flag_left;
      f.width = static_cast<int32_t>(0u - static_cast<uint32_t>(f.width));
    }
    if (f.flags & flag_left)
      f.flags &= ~flag_zero_fill;

    int32_t precision = precision_absent;
    if (*p == '.') {
      p++;
      precision = read_format_number(&p, &arguments);
      if (precision < 0)
        precision = precision_absent;
      else
        f.flags &= ~flag_zero_fill;
    }

    // Length modifier: h, l, or the same letter twice (hh, ll).
    char modifier = 0;
    bool doubled = false;
    if (*p == 'h' || *p == 'l') {
      modifier = *p++;
      if (*p == modifier) {
        p++;
        doubled = true;
      }
    }
    bool is_long = modifier == 'l' && !doubled;

    char conversion = *p++;
    unsigned base = 10;
    if (conversion == 'd' || conversion == 'i') {
      f.flags = (f.flags | flag_signed) & ~flag_alternate;
    } else if (conversion == 'u') {
      f.flags &= ~(flag_plus | flag_space | flag_alternate);
    } else if (conversion == 'o' || conversion == 'x' || conversion == 'X' || conversion == 'p') {
      f.flags &= ~(flag_plus | flag_space);
      base = conversion == 'o' ? 8 : 16;
      if (conversion == 'x' || conversion == 'p')
        f.flags |= flag_lowercase;
    } else if (conversion == 'c' || conversion == 's') {
      // Only left counts for characters and strings.
      f.flags &= flag_left;
      base = 0;
    } else {
      // Not a conversion: the output ends here.
      break;
    }

    if (base != 0) {
      uint64_t value;
      if (conversion == 'p') {
        value = reinterpret_cast<uintptr_t>(va_arg(arguments, void *));
        if (precision < 0)
          precision = pointer_default_precision;
      } else if (modifier == 'l' && doubled) {
        value = va_arg(arguments, unsigned long long);
      } else {
        // int and long are both 32 bits; h and hh keep the low 16 or 8.
        unsigned shift = modifier != 'h' ? 0 : doubled ? 24 : 16;
        uint32_t bits = va_arg(arguments, unsigned) << shift;
        int32_t signed_bits = static_cast<int32_t>(bits) >> shift;
        value = (f.flags & flag_signed) ? static_cast<uint64_t>(static_cast<int64_t>(signed_bits)) : bits >> shift;
      }
      char digits[digit_buffer_size];
      put_integer(out, f, precision, base, value, digits + digit_buffer_size);
      continue;
    }

    CHAR16 unit[2] = {0, 0};
    char byte;
    const void *pointer;
    if (conversion == 'c') {
      int argument = va_arg(arguments, int);
      byte = static_cast<char>(argument);
      unit[0] = static_cast<CHAR16>(argument);
      pointer = is_long ? static_cast<const void *>(unit) : &byte;
      // %lc converts its one unit like %ls without a precision.
      precision = precision_absent;
    } else {
      pointer = va_arg(arguments, const void *);
      if (!pointer)
        is_long = false;
    }
    uint32_t limit = precision < 0 ? string_limit_absent : static_cast<uint32_t>(precision);
    if (is_long) {
      f.flags |= flag_wide;
      f.length = utf16_counted_bytes(static_cast<const CHAR16 *>(pointer), limit);
    } else {
      if (!pointer)
        pointer = precision < 0 || precision > 5 ? "(null)" : "";
      f.length = conversion == 'c' ? 1 : strnlen(static_cast<const char *>(pointer), limit);
    }
    f.body = pointer;
    put_field(out, f);
  }
  va_end(arguments);

  if (out.size > 0)
    out.buffer[out.count < out.size - 1 ? out.count : out.size - 1] = 0;
  return static_cast<int>(out.count);
}

extern "C" int snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int count = vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return count;
}
