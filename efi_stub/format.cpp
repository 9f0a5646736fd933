/*
 * Formats text in a single walk over the format string. For each conversion, vsnprintf gathers
 * flags, width, precision and length, takes the argument from its own va_list copy and passes the
 * value to put_integer, put_bytes or put_wide. Those three work out the field's full length first,
 * because fill and leading zeros go out before the body. Their output passes through one output
 * object, whose count keeps growing after the buffer is full and becomes the result. Wide text is
 * walked twice, once to count bytes and once to write them, and both walks must follow the same
 * rules.
 */
#include "efi_stub/format.h"

#include "efi_stub/uefi.h"
#include "string_routines/string_routines.h"

namespace {

// Flags of one conversion specification.
enum : uint32_t {
  flag_zero_fill = 1u << 0,
  flag_plus = 1u << 1,
  flag_space = 1u << 2,
  flag_left = 1u << 3,
  flag_alternate = 1u << 4,
  // Set by the conversions d and i, not by a flag character; it makes put_integer treat the top
  // bit of the value as a sign.
  flag_signed = 1u << 5,
  flag_lowercase = 1u << 6,
};

// Besides integer sizes, l turns %c and %s into UTF-16 conversions; the other modifiers leave
// those two on plain bytes.
enum class length_modifier { none, h, hh, l, ll };

// A negative precision from '*' is folded into this value, so later code only has to test for
// precision < 0.
constexpr int32_t precision_absent = -1;
// The largest int32_t, so a byte count held to this limit can be cast to int32_t without turning
// negative.
constexpr uint32_t string_limit_absent = 0x7FFFFFFF;
// A 64-bit value in octal has 22 digits; base 10 writes five groups of four.
constexpr unsigned digit_buffer_size = 24;
constexpr unsigned pointer_default_precision = 8;
// ORed into a hex digit: 'A' (0x41) becomes 'a' (0x61), while '0' to '9' (0x30 to 0x39) already
// have the bit and stay as they are.
constexpr uint8_t hex_lowercase_bit = 0x20;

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

bool is_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Bytes of UTF-8 that a UTF-16 string takes, at most limit, by the rules of
// the output pass below: a character is taken only when it fits whole, and
// a high surrogate only when four bytes still fit.
uint32_t utf16_counted_bytes(const CHAR16 *text, uint32_t limit) {
  uint32_t count = 0;
  for (uint32_t i = 0; count < limit && text[i] != 0;) {
    uint32_t unit = text[i];
    uint32_t bytes;
    uint32_t units = 1;
    if (unit <= 0x7F) {
      bytes = 1;
    } else if (unit <= 0x7FF) {
      bytes = 2;
    } else if (is_high_surrogate(unit)) {
      // Tested before looking at the next unit, so an unpaired high surrogate also stops here when
      // exactly three bytes are left, although its replacement would fit.
      if (limit - count < 4)
        break;
      // Reading one unit ahead stays inside the string: text[i] is not the terminator, so text[i +
      // 1] is at worst the terminator itself.
      if (is_low_surrogate(text[i + 1])) {
        bytes = 4;
        units = 2;
      } else {
        bytes = 3;
      }
    } else {
      // Covers unpaired low surrogates too: U+FFFD, which the output pass writes for them, also
      // takes three bytes.
      bytes = 3;
    }
    if (bytes > limit - count)
      break;
    count += bytes;
    i += units;
  }
  return count;
}

// Writes the first `bytes` bytes of the UTF-8 form of text (as counted by
// utf16_counted_bytes). Unpaired surrogates become U+FFFD.
void put_utf16_as_utf8(output &out, const CHAR16 *text, uint32_t bytes) {
  uint32_t written = 0;
  // The loop has no test for the terminator. It relies on bytes being a sum of whole characters
  // from utf16_counted_bytes, so written meets it exactly.
  for (uint32_t i = 0; written < bytes;) {
    uint32_t unit = text[i++];
    if (unit <= 0x7F) {
      out.put(static_cast<char>(unit));
      written += 1;
      continue;
    }
    uint32_t code_point = unit;
    if (is_high_surrogate(unit) && is_low_surrogate(text[i])) {
      // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is stored as
      // F0 9F 98 80.
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (text[i] - 0xDC00);
      i++;
    } else if (is_surrogate(unit)) {
      code_point = 0xFFFD;
    }
    uint8_t sequence[4];
    uint32_t n;
    if (code_point < 0x800) {
      sequence[0] = static_cast<uint8_t>(0xC0 | (code_point >> 6));
      n = 2;
    } else if (code_point < 0x10000) {
      sequence[0] = static_cast<uint8_t>(0xE0 | (code_point >> 12));
      n = 3;
    } else {
      sequence[0] = static_cast<uint8_t>(0xF0 | (code_point >> 18));
      n = 4;
    }
    for (uint32_t k = 1; k < n; k++)
      sequence[k] = static_cast<uint8_t>(0x80 | ((code_point >> (6 * (n - 1 - k))) & 0x3F));
    out.put_sequence(sequence, n);
    written += n;
  }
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

// The blanks that fill the width: what the sign (1), the prefix (2) and
// the field leave of it.
int32_t fill_of(int32_t width, char sign, const char *prefix, int32_t field_length) {
  // Goes negative when the field is wider than the width; put_repeated then writes no blanks, and
  // the field is never cut.
  return width - (sign ? 1 : 0) - (prefix ? 2 : 0) - field_length;
}

// Everything of a field that comes before its body: leading fill (without
// left), sign, prefix, leading zeros.
void put_field_start(output &out, uint32_t flags, int32_t fill, char sign, const char *prefix,
                     int32_t zeros) {
  if (!(flags & flag_left))
    out.put_repeated(' ', fill);
  if (sign)
    out.put(sign);
  if (prefix) {
    out.put(prefix[0]);
    out.put(prefix[1]);
  }
  out.put_repeated('0', zeros);
}

// Trailing fill of a left-justified field.
void put_field_end(output &out, uint32_t flags, int32_t fill) {
  if (flags & flag_left)
    out.put_repeated(' ', fill);
}

// Goes through a pointer so that the caller's list advances. Signed values are sign-extended to 64
// bits and unsigned ones zero-extended, so put_integer handles a single type.
uint64_t take_integer(va_list *arguments, length_modifier length, bool is_signed) {
  switch (length) {
    case length_modifier::ll:
      return is_signed ? static_cast<uint64_t>(va_arg(*arguments, long long))
                       : va_arg(*arguments, unsigned long long);
    case length_modifier::l:
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(va_arg(*arguments, long)))
                       : va_arg(*arguments, unsigned long);
    case length_modifier::hh: {
      // Types narrower than int arrive promoted to int, so the value is read as int and then cut
      // down: 0x1FF gives -1 for %hhd and 255 for %hhu.
      int value = va_arg(*arguments, int);
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(value)))
                       : static_cast<uint8_t>(value);
    }
    case length_modifier::h: {
      int value = va_arg(*arguments, int);
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(value)))
                       : static_cast<uint16_t>(value);
    }
    case length_modifier::none:
      break;
  }
  int value = va_arg(*arguments, int);
  // The cast to unsigned comes before the widening; otherwise %u of 0xFFFFFFFF would be
  // sign-extended to 64 one bits.
  return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(value)) : static_cast<unsigned>(value);
}

// Lays a number out as blanks, sign, prefix, zeros, digits, blanks. The digits are built backwards
// from the end of a local buffer; field_length then counts digits plus leading zeros, and the
// difference between the two is the number of zeros to write.
void put_integer(output &out, uint32_t flags, int32_t width, int32_t precision, unsigned base,
                 uint64_t value, bool is_pointer) {
  char sign = 0;
  if (flags & flag_signed) {
    if (static_cast<int64_t>(value) < 0) {
      sign = '-';
      // Unsigned negation also works for the most negative value: 0x8000000000000000 maps to
      // itself, which is its correct magnitude.
      value = 0 - value;
    } else if (flags & flag_plus) {
      sign = '+';
    } else if (flags & flag_space) {
      sign = ' ';
    }
  }
  if (is_pointer && precision < 0)
    precision = pointer_default_precision;

  char digits[digit_buffer_size];
  char *end = digits + digit_buffer_size;
  char *first = end;
  // A zero produces no digits here. The default field length of 1 below prints it as "0", and an
  // explicit precision of 0 prints nothing.
  if (value != 0) {
    if (base == 8) {
      for (; value; value >>= 3)
        *--first = static_cast<char>('0' + (value & 7));
    } else if (base == 16) {
      uint8_t lowercase = (flags & flag_lowercase) ? hex_lowercase_bit : 0;
      for (; value; value >>= 4)
        *--first = static_cast<char>("0123456789ABCDEF"[value & 15] | lowercase);
    } else {
      first = write_decimal(end, value);
    }
  }
  int32_t digit_count = static_cast<int32_t>(end - first);

  int32_t field_length = precision < 0 ? 1 : precision;
  if (field_length < digit_count)
    field_length = digit_count;

  const char *prefix = nullptr;
  if (flags & flag_alternate) {
    // Octal's alternate form needs one leading zero, added only when no zero is there yet: 8 gives
    // digits "10" and becomes "010", while a plain 0 already has field length 1 with no digits and
    // stays "0".
    if (base == 8 && field_length == digit_count)
      field_length++;
    else if (base == 16 && field_length > 0)
      prefix = (flags & flag_lowercase) ? "0x" : "0X";
  }
  if (flags & flag_zero_fill) {
    // Zero fill widens the field instead of adding blanks, so the sign and prefix must be settled
    // first. For %+06d of 42 the room is 6 - 1 = 5, three zeros are added, and the text is
    // "+00042".
    int32_t room = width - (sign ? 1 : 0) - (prefix ? 2 : 0);
    if (field_length < room)
      field_length = room;
  }

  int32_t fill = fill_of(width, sign, prefix, field_length);
  put_field_start(out, flags, fill, sign, prefix, field_length - digit_count);
  for (char *d = first; d < end; d++)
    out.put(*d);
  put_field_end(out, flags, fill);
}

void put_bytes(output &out, uint32_t flags, int32_t width, const char *text, int32_t length) {
  int32_t fill = fill_of(width, 0, nullptr, length);
  put_field_start(out, flags, fill, 0, nullptr, 0);
  for (int32_t i = 0; i < length; i++)
    out.put(text[i]);
  put_field_end(out, flags, fill);
}

// Width and precision both count bytes of UTF-8, not characters: a two-byte character with
// precision 1 gives an empty body.
void put_wide(output &out, uint32_t flags, int32_t width, const CHAR16 *text, int32_t precision) {
  uint32_t limit = precision < 0 ? string_limit_absent : static_cast<uint32_t>(precision);
  uint32_t bytes = utf16_counted_bytes(text, limit);
  int32_t fill = fill_of(width, 0, nullptr, static_cast<int32_t>(bytes));
  put_field_start(out, flags, fill, 0, nullptr, 0);
  put_utf16_as_utf8(out, text, bytes);
  put_field_end(out, flags, fill);
}

}  // namespace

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
  // The copy leaves the caller's list untouched. It is also needed for passing &arguments on:
  // where va_list is an array type, a parameter of that type is really a pointer and its address
  // is not a va_list *.
  va_copy(arguments, arguments_in);

  const char *p = format;
  while (*p) {
    if (*p != '%') {
      out.put(*p++);
      continue;
    }
    p++;
    if (*p == '%') {
      out.put('%');
      p++;
      continue;
    }

    uint32_t flags = 0;
    // Flags may come in any order and repeat. A leading '0' is taken here, so it never counts as a
    // digit of the width.
    for (;; p++) {
      if (*p == '-')
        flags |= flag_left;
      else if (*p == '+')
        flags |= flag_plus;
      else if (*p == ' ')
        flags |= flag_space;
      else if (*p == '#')
        flags |= flag_alternate;
      else if (*p == '0')
        flags |= flag_zero_fill;
      else
        break;
    }

    int32_t width = read_format_number(&p, &arguments);
    if (width < 0) {
      flags |= flag_left;
      // Negated as unsigned because negating the smallest int would overflow; that value stays
      // negative and simply gives no fill. A '*' argument of -5 means left-justified with width 5.
      width = static_cast<int32_t>(0u - static_cast<uint32_t>(width));
    }
    // Has to follow the width, since a negative '*' width can set left as well.
    if (flags & flag_left)
      flags &= ~flag_zero_fill;

    int32_t precision = precision_absent;
    if (*p == '.') {
      p++;
      // A '.' without digits gives precision 0, which is not the same as no precision. Only a
      // precision that counts switches zero fill off.
      precision = read_format_number(&p, &arguments);
      if (precision < 0)
        precision = precision_absent;
      else
        flags &= ~flag_zero_fill;
    }

    length_modifier length = length_modifier::none;
    if (*p == 'h') {
      p++;
      length = length_modifier::h;
      if (*p == 'h') {
        p++;
        length = length_modifier::hh;
      }
    } else if (*p == 'l') {
      p++;
      length = length_modifier::l;
      if (*p == 'l') {
        p++;
        length = length_modifier::ll;
      }
    }

    // If the format ends inside a specification this reads the NUL and steps past it. That matches
    // no conversion, so the loop is left before p is read again, and the terminator below is still
    // stored.
    char conversion = *p++;
    unsigned base = 0;
    if (conversion == 'd' || conversion == 'i') {
      flags |= flag_signed;
      flags &= ~flag_alternate;
      base = 10;
    } else if (conversion == 'u') {
      flags &= ~(flag_plus | flag_space | flag_alternate);
      base = 10;
    } else if (conversion == 'o') {
      flags &= ~(flag_plus | flag_space);
      base = 8;
    } else if (conversion == 'x' || conversion == 'p') {
      flags &= ~(flag_plus | flag_space);
      flags |= flag_lowercase;
      base = 16;
    } else if (conversion == 'X') {
      flags &= ~(flag_plus | flag_space);
      base = 16;
    } else if (conversion == 'c' || conversion == 's') {
      // Only left counts for characters and strings.
      flags &= flag_left;
    } else {
      // Not a conversion: the output ends here.
      break;
    }

    if (conversion == 'p') {
      uint64_t value = reinterpret_cast<uintptr_t>(va_arg(arguments, void *));
      put_integer(out, flags, width, precision, base, value, true);
    } else if (base != 0) {
      uint64_t value = take_integer(&arguments, length, (flags & flag_signed) != 0);
      put_integer(out, flags, width, precision, base, value, false);
    } else if (conversion == 'c' && length == length_modifier::l) {
      // A unit of 0 makes this an empty string, so %lc writes no byte for it, whereas %c with 0
      // puts a NUL byte into the output.
      CHAR16 unit[2] = {static_cast<CHAR16>(va_arg(arguments, int) & 0xFFFF), 0};
      put_wide(out, flags, width, unit, precision_absent);
    } else if (conversion == 'c') {
      char c = static_cast<char>(va_arg(arguments, int));
      put_bytes(out, flags, width, &c, 1);
    } else {
      const void *pointer = va_arg(arguments, const void *);
      if (pointer && length == length_modifier::l) {
        put_wide(out, flags, width, static_cast<const CHAR16 *>(pointer), precision);
      } else {
        const char *text = static_cast<const char *>(pointer);
        // A null %ls argument lands here too. "(null)" has six characters, so a precision of 0 to
        // 5 gives an empty text rather than a fragment.
        if (!text)
          text = (precision < 0 || precision > 5) ? "(null)" : "";
        uint32_t limit = precision < 0 ? string_limit_absent : static_cast<uint32_t>(precision);
        // strnlen looks at no more than limit bytes, so with a precision the text need not end in
        // a NUL.
        put_bytes(out, flags, width, text, static_cast<int32_t>(strnlen(text, limit)));
      }
    }
  }
  va_end(arguments);

  // With size 8 and ten characters of text the NUL goes to index 7 and the result is 10. With size
  // 0 nothing is stored, so buffer is not touched.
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
