// The EFI stub's formatter: vsnprintf and snprintf into a caller's buffer of
// a given size.
//
// Conversions d i u o x X p c s with the flags - + blank # 0, a width and a
// precision (either may be '*'), and the length modifiers h hh l ll. %ls and
// %lc take UTF-16 and store UTF-8; a multi-byte UTF-8 sequence is stored
// whole or not at all. Any other conversion character ends the output where
// it stands. Nothing is ever stored at or beyond the size; the result is the
// full length of the text, so a result >= size tells that it was cut. With
// a size above 0 the buffer always ends in a NUL.
//
// Decimal digits of 64-bit values come from 32-bit arithmetic only (four
// digits at a time in base 10000), so the formatter needs no 64-bit
// division.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if __STDC_HOSTED__
// A host program has the C library's formatter too: there ours take other
// link names, and this header must come after the C library's.
#include <stdio.h>
#define vsnprintf efi_stub_vsnprintf
#define snprintf efi_stub_snprintf
#endif

extern "C" int vsnprintf(char *buffer, size_t size, const char *format, va_list arguments);
extern "C" int snprintf(char *buffer, size_t size, const char *format, ...);

// UTF-16 surrogate halves. The command line counts its UTF-8 bytes by the
// same rules as %ls converts, so both take these from here.
inline bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The character at text (a NUL-terminated UTF-16 string, or one whose unit
// after a high surrogate may be read): a surrogate pair gives its code
// point and *units = 2, any other surrogate stands for U+FFFD.
extern "C" uint32_t utf16_code_point(const char16_t *text, uint32_t *units);

// Bytes of the UTF-8 form of a code point below 0x110000.
inline uint32_t utf8_length(uint32_t code_point) {
  return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

// A width or precision at *format: a run of decimal digits (value * 10 +
// digit, 32 bits, no overflow test) or '*' (the next int argument); 0 and
// nothing consumed at any other character. Moves *format past what it read.
extern "C" int32_t read_format_number(const char **format, va_list *arguments);

// Stores the four decimal digits of value (below 10000), leading zeros
// included, in the four bytes before end.
extern "C" void write_four_digits(char *end, uint32_t value);

// Stores the four decimal digits of value % 10000 before end and gives back
// value / 10000.
extern "C" uint32_t write_four_digits_and_divide(char *end, uint32_t value);
