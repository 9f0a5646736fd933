// The formatter: the conversion table, the storage rule with small buffers,
// UTF-16 conversions, the decimal method, and a differential run against the
// host C library for the conversions where both follow the C standard.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "efi_stub/tests/c_library_format.h"
// After the C library's headers: it renames snprintf and vsnprintf.
#include "efi_stub/format.h"
#include "efi_stub/uefi.h"

namespace {

// Our formatter into a large buffer; the text with the length it returned.
// Also checks the NUL that ends the buffer.
std::string format(const char *format_text, ...) {
  // The fill byte 0x7E makes a missing terminator visible: had vsnprintf left the end unwritten,
  // `buffer[length]` would read '~' instead of NUL. The returned string is built from the length,
  // not from the first NUL, so a NUL produced by "%c" stays part of the text.
  char buffer[512];
  memset(buffer, 0x7E, sizeof buffer);
  va_list arguments;
  va_start(arguments, format_text);
  int length = vsnprintf(buffer, sizeof buffer, format_text, arguments);
  va_end(arguments);
  EXPECT_GE(length, 0);
  EXPECT_LT(length, 511);
  EXPECT_EQ(buffer[length], '\0') << format_text;
  return std::string(buffer, length);
}

// The `got` texts are produced while the table is being initialised, so every conversion has run
// before the first comparison; `what` is the label that ties a failure to its row.
struct format_case {
  const char *what;
  std::string got;
  std::string want;
};

// The rows fix this formatter's own choices as well as the standard ones: "%#x" of 0 gives "0x0",
// "%p" pads to 8 digits, and an unsupported or malformed conversion ends the output there,
// dropping the literal text after it. The 64-bit row guards the argument reading: taking the wrong
// width for "%lld" would shift the 3 that follows.
TEST(Formatter, ConversionTable) {
  // In UTF-8 these are a 2-byte, a 3-byte and, from the surrogate pair, a 4-byte sequence. Width
  // and precision count those bytes, not characters: "%.4ls" keeps only the first sequence because
  // 2 + 3 exceeds 4, and "%9ls" from the second character pads 3 + 4 = 7 bytes with two spaces.
  const CHAR16 wide[] = {0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
  // The pair becomes one 4-byte sequence, so a precision of 3 must yield nothing rather than half
  // of it.
  const CHAR16 pair[] = {0xD83D, 0xDE00, 0};
  // A typed variable makes the variadic call pass a null character pointer. "(null)" is written
  // only if the precision leaves room for all six characters: "%.5s" gives an empty text, "%.6s"
  // the whole word.
  const char *null_string = nullptr;
  const format_case cases[] = {
      {"%5d", format("%5d", 42), "   42"},
      {"%-5d", format("%-5d", 42), "42   "},
      {"%05d", format("%05d", -42), "-0042"},
      {"%+d", format("%+d", 5), "+5"},
      {"% d", format("% d", 5), " 5"},
      {"%+d of 0", format("%+d", 0), "+0"},
      {"%+u", format("%+u", 5u), "5"},
      {"%x", format("%x", 255u), "ff"},
      {"%X", format("%X", 255u), "FF"},
      {"%#x of 0", format("%#x", 0u), "0x0"},
      {"%#.0x of 0", format("%#.0x", 0u), ""},
      {"%.0d of 0", format("%.0d", 0), ""},
      {"%.0hhu of 0", format("%.0hhu", 0), ""},
      {"%.0hhu of 24", format("%.0hhu", 24), "24"},
      {"%#o of 0", format("%#o", 0u), "0"},
      {"%#o of 8", format("%#o", 8u), "010"},
      {"%#06x", format("%#06x", 31u), "0x001f"},
      {"%08.3d", format("%08.3d", 5), "     005"},
      {"%p", format("%p", reinterpret_cast<void *>(0x1234)), "00001234"},
      {"%#p", format("%#p", reinterpret_cast<void *>(0x1234)), "0x00001234"},
      {"%010p", format("%010p", reinterpret_cast<void *>(0x1234)), "0000001234"},
      {"%hd", format("%hd", 0x12345), "9029"},
      {"%hhd", format("%hhd", 255), "-1"},
      {"%hhu", format("%hhu", 511), "255"},
      {"%d of INT_MIN", format("%d", INT_MIN), "-2147483648"},
      {"%lld of INT64_MIN", format("%lld", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
      {"%llu of 2^64-1", format("%llu", ~0ull), "18446744073709551615"},
      {"%llx of 2^64-1", format("%llx", ~0ull), "ffffffffffffffff"},
      {"%llo of 2^64-1", format("%llo", ~0ull), "1777777777777777777777"},
      {"%lx", format("%lx", 0xDEADBEEFul), "deadbeef"},
      {"%*d, width -4", format("%*d", -4, 7), "7   "},
      {"%.*d, precision -1", format("%.*d", -1, 7), "7"},
      {"%s of null", format("%s", null_string), "(null)"},
      {"%.5s of null", format("%.5s", null_string), ""},
      {"%.6s of null", format("%.6s", null_string), "(null)"},
      {"%10s of null", format("%10s", null_string), "    (null)"},
      {"%ls of null", format("%ls", null_string), "(null)"},
      {"%.3s", format("%.3s", "abcdef"), "abc"},
      {"%05s", format("%05s", "ab"), "   ab"},
      {"%-4s|", format("%-4s|", "ab"), "ab  |"},
      {"%c of 0", format("%c", 0), std::string(1, '\0')},
      {"%3c", format("%3c", 'x'), "  x"},
      {"%lc of 0", format("%lc", 0), ""},
      {"%lc of a lone surrogate", format("%lc", 0xD800), "\xEF\xBF\xBD"},
      {"%lc of U+20AC", format("%lc", 0x20AC), "\xE2\x82\xAC"},
      {"%ls", format("%ls", wide), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"%.4ls", format("%.4ls", wide), "\xC3\xA9"},
      {"%.3ls of a pair", format("%.3ls", pair), ""},
      {"%9ls", format("%9ls", wide + 1), "  \xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"%%", format("a%%b"), "a%b"},
      {"%5% ends the output", format("a%5%b"), "a"},
      {"%f ends the output", format("a%fb%d", 1), "a"},
      {"%n ends the output", format("a%nb"), "a"},
      {"lone % at the end", format("ab%"), "ab"},
      {"flag after the width", format("x%5-dy", 3), "x"},
      {"64-bit argument between 32-bit ones", format("%d %lld %d", 1, 1ll << 40, 3), "1 1099511627776 3"},
      {"stub forms", format("Mode %3u %c%c: %ux%u-%s%.0hhu", 2u, '*', ' ', 800u, 600u, "rgb", 0), "Mode   2 * : 800x600-rgb"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;
}

// The result is the length of the full text, whatever was stored. With size n > 0 at most n - 1
// characters and a NUL are written, and bytes from index n on stay untouched, which the 'Z' fill
// reveals.
TEST(Formatter, StorageRuleWithSmallBuffers) {
  char buffer[8];

  memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(snprintf(buffer, 0, "abcdef"), 6);
  EXPECT_EQ(buffer[0], 'Z') << "size 0 stores nothing";

  // No new fill is needed here, since the call with size 0 has just been shown to leave the buffer
  // alone.
  EXPECT_EQ(snprintf(buffer, 1, "abcdef"), 6);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'Z');

  memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(snprintf(buffer, 4, "abcdef"), 6);
  // The explicit length of 5 brings the embedded NUL and the first byte past the given size into
  // the comparison; a plain C string would stop at the NUL.
  EXPECT_EQ(std::string(buffer, 5), std::string("abc\0Z", 5));

  // A cut integer field keeps its full length in the result.
  memset(buffer, 'Z', sizeof buffer);
  // The whole field is "-0000005", 8 characters; three of them and the NUL fit.
  EXPECT_EQ(snprintf(buffer, 4, "%08d", -5), 8);
  EXPECT_EQ(std::string(buffer, 4), std::string("-00\0", 4));
}

TEST(Formatter, WideSequencesAreStoredWholeOrNotAtAll) {
  const CHAR16 e_acute[] = {0x00E9, 0};
  const CHAR16 euro_then_a[] = {0x20AC, u'a', 0};
  char buffer[8];

  memset(buffer, 'Z', sizeof buffer);
  // The sequence needs two bytes plus the terminator, one more than the size. Index 0 gets the NUL
  // that marks the dropped sequence, index 1 the NUL that ends the buffer, and index 2 keeps its
  // fill.
  EXPECT_EQ(snprintf(buffer, 2, "%ls", e_acute), 2);
  EXPECT_EQ(std::string(buffer, 3), std::string("\0\0Z", 3));

  memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(snprintf(buffer, 3, "%ls", e_acute), 2);
  EXPECT_EQ(std::string(buffer, 3), "\xC3\xA9" + std::string(1, '\0'));

  // The sequence does not fit after "x": a NUL stands at its first byte,
  // none of its bytes is stored, and the count goes on.
  memset(buffer, 'Z', sizeof buffer);
  // The full text is 1 + 3 + 1 = 5 bytes. The three-byte sequence would cover indexes 1 to 3, but
  // index 3 belongs to the final NUL, so index 2 keeps its 'Z' as proof that no partial sequence
  // was written.
  EXPECT_EQ(snprintf(buffer, 4, "x%ls", euro_then_a), 5);
  EXPECT_EQ(std::string(buffer, 5), std::string("x\0Z\0Z", 5));

  memset(buffer, 'Z', sizeof buffer);
  // One byte more and the sequence fits at indexes 1 to 3; the 'a' is now the part that is counted
  // but cut.
  EXPECT_EQ(snprintf(buffer, 5, "x%ls", euro_then_a), 5);
  EXPECT_EQ(std::string(buffer, 5), "x\xE2\x82\xAC" + std::string(1, '\0'));
}

// The reader leaves the pointer on the first character that is not a digit and gives 0 without
// moving when there is none, so a '-' is not consumed. Overlong numbers wrap at 32 bits, with
// their digits still consumed: 4294967297 is 2^32 + 1 and gives 1.
TEST(Formatter, ReadFormatNumber) {
  struct number_case {
    const char *text;
    int32_t value;
    size_t consumed;
  };
  const number_case cases[] = {
      {"123x", 123, 3}, {"0", 0, 1}, {"x", 0, 0}, {"-5", 0, 0}, {"4294967297", 1, 10},
  };
  for (const auto &c : cases) {
    const char *p = c.text;
    // No text here contains a '*', so the zeroed list only fills the parameter.
    va_list none{};
    EXPECT_EQ(read_format_number(&p, &none), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(p - c.text), c.consumed) << c.text;
  }
}

TEST(Formatter, FourDigitGroups) {
  char digits[9] = "xxxxxxxx";
  // The pointer names the end of the group: the four digits land in front of it, here at indexes 0
  // to 3, with leading zeros kept.
  write_four_digits(digits + 4, 42);
  EXPECT_EQ(std::string(digits, 4), "0042");
  // 4294967295 splits into 429496 * 10000 + 7295: the remainder is written before the pointer and
  // the quotient is returned for the next group.
  EXPECT_EQ(write_four_digits_and_divide(digits + 8, 4294967295u), 429496u);
  EXPECT_EQ(std::string(digits + 4, 4), "7295");
}

// Decimal digits of 64-bit values come from the limb method: check it over
// values that stress every column and carry, against the C library.
TEST(Formatter, DecimalDigitsOfSixtyFourBitValuesMatchTheCLibrary) {
  // The list brackets the places where a carry can go wrong: powers of 10000, the 16-bit, 32-bit
  // and 48-bit borders, and the step from 19 to 20 decimal digits.
  std::vector<unsigned long long> values = {1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 4294967295ull,
                                            4294967296ull, 281474976710655ull, 281474976710656ull,
                                            9999999999999999999ull, 10000000000000000000ull, ~0ull};
  for (int bit = 0; bit < 64; bit++) {
    values.push_back(1ull << bit);
    values.push_back((1ull << bit) - 1);
  }
  // A fixed seed gives the same values in every run, so a failure can be repeated. The shift by `i
  // % 64` below spreads them over all magnitudes; unshifted 64-bit randoms would nearly all have
  // 19 or 20 digits.
  std::mt19937_64 random(20261226);
  for (int i = 0; i < 20000; i++)
    values.push_back(random() >> (i % 64));
  for (unsigned long long v : values) {
    ASSERT_EQ(format("%llu", v), c_library_format("%llu", v)) << v;
    // Reinterpreting the same bits as signed covers negative values too: ~0 becomes -1 and 2^63
    // becomes INT64_MIN.
    ASSERT_EQ(format("%lld", static_cast<long long>(v)), c_library_format("%lld", static_cast<long long>(v))) << v;
  }
}

// Every flag, width, precision and length combination of the integer
// conversions, where the C standard fixes the result, against the C
// library. Left out by design: '#' with d, i and u (undefined in C), '#'
// with x and X of the value 0 (this formatter writes 0x0), %p.
TEST(Formatter, IntegerConversionsMatchTheCLibrary) {
  const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
  const char *const lengths[] = {"", "h", "hh", "l", "ll"};
  const char *const widths[] = {"", "1", "5", "12", "*"};
  const char *const precisions[] = {"", ".", ".0", ".1", ".3", ".8", ".25", ".*"};
  const long long values[] = {0, 1, -1, 7, -42, 255, 256, 511, 0x7FFF, -0x8000, 0xFFFF, 0x12345,
                              INT_MAX, INT_MIN, UINT_MAX, 1ll << 32, INT64_MAX, INT64_MIN};
  // As a width, -7 means left-justified in 7 columns; as a precision, a negative value counts as
  // none given.
  const int star_values[] = {-7, 0, 6};
  const char flag_characters[] = {'-', '+', ' ', '#', '0'};

  unsigned compared = 0;
  std::vector<std::string> mismatches;
  for (char conversion : conversions) {
    bool is_signed = conversion == 'd' || conversion == 'i';
    // Each of the five flags is one bit of `flag_set`: 17 has bits 0 and 4 set and gives "-0".
    for (unsigned flag_set = 0; flag_set < 32; flag_set++) {
      std::string flags;
      for (int f = 0; f < 5; f++)
        if (flag_set & (1u << f))
          flags += flag_characters[f];
      bool alternate = flags.find('#') != std::string::npos;
      if (alternate && (is_signed || conversion == 'u'))
        continue;
      for (const char *length : lengths)
        for (const char *width : widths)
          for (const char *precision : precisions)
            for (long long value : values)
              for (int star : star_values) {
                bool star_width = width[0] == '*';
                bool star_precision = strcmp(precision, ".*") == 0;
                // Without a '*' the star value is not used, so one pass is enough and the others
                // would repeat it.
                if (!star_width && !star_precision && star != star_values[0])
                  continue;
                // The brackets show where the field starts and ends, and that literal text after
                // the conversion is still copied. A typical result is "[%-05.3hhd]".
                std::string conversion_text = "[%" + flags + width + precision + length + conversion + "]";
                std::string ours;
                std::string theirs;
                bool skipped = false;
                // A generic lambda keeps the argument's type up to the variadic calls, where it
                // must match the length modifier.
                auto run = [&](auto argument) {
                  // The value that h and hh keep.
                  unsigned long long kept = static_cast<unsigned long long>(argument);
                  if (strcmp(length, "h") == 0)
                    kept &= 0xFFFF;
                  else if (strcmp(length, "hh") == 0)
                    kept &= 0xFF;
                  // The test is on the truncated value: 256 with "hh" keeps 0 and is left out,
                  // although the value itself is not zero.
                  if (alternate && (conversion == 'x' || conversion == 'X') && kept == 0) {
                    skipped = true;
                    return;
                  }
                  if (star_width && star_precision) {
                    ours = format(conversion_text.c_str(), star, star, argument);
                    theirs = c_library_format(conversion_text.c_str(), star, star, argument);
                  } else if (star_width || star_precision) {
                    ours = format(conversion_text.c_str(), star, argument);
                    theirs = c_library_format(conversion_text.c_str(), star, argument);
                  } else {
                    ours = format(conversion_text.c_str(), argument);
                    theirs = c_library_format(conversion_text.c_str(), argument);
                  }
                };
                std::string l = length;
                // "h", "hh" and no modifier share the int branch, because smaller types are
                // promoted to int in a variadic call anyway.
                if (l == "ll")
                  is_signed ? run(value) : run(static_cast<unsigned long long>(value));
                else if (l == "l")
                  is_signed ? run(static_cast<long>(value)) : run(static_cast<unsigned long>(value));
                else
                  is_signed ? run(static_cast<int>(value)) : run(static_cast<unsigned>(value));
                if (skipped)
                  continue;
                compared++;
                // Only the first 20 mismatches are kept, so that a broad failure still gives a
                // readable report.
                if (ours != theirs && mismatches.size() < 20)
                  mismatches.push_back(conversion_text + " of " + std::to_string(value) + " (star " +
                                       std::to_string(star) + "): ours \"" + ours + "\", C library \"" +
                                       theirs + "\"");
              }
    }
  }
  // The streamed lambda runs only when the expectation fails.
  EXPECT_TRUE(mismatches.empty()) << [&] {
    std::string all;
    for (const auto &m : mismatches)
      all += m + "\n";
    return all;
  }();
  // Guards against a skip rule that leaves nothing to compare, which would otherwise pass.
  EXPECT_GT(compared, 0u);
}

TEST(Formatter, CharacterAndStringConversionsMatchTheCLibrary) {
  for (const char *conversion_text : {"%c", "%5c", "%-5c", "%1c"})
    for (char c : {'a', ' ', '\x7f'})
      EXPECT_EQ(format(conversion_text, c), c_library_format(conversion_text, c)) << conversion_text;

  // The last text, 15 characters, exceeds both the width of 8 and the precision of 10, so padding
  // and cutting are each seen taking effect and staying idle.
  for (const char *text : {"", "a", "hello", "longer than ten"}) {
    for (const char *conversion_text : {"%s", "%8s", "%-8s", "%.0s", "%.2s", "%.10s", "%3.1s", "%-6.4s"})
      EXPECT_EQ(format(conversion_text, text), c_library_format(conversion_text, text)) << conversion_text << " of \"" << text << "\"";
    EXPECT_EQ(format("%*s", -7, text), c_library_format("%*s", -7, text)) << text;
    EXPECT_EQ(format("%-*.*s", 9, 3, text), c_library_format("%-*.*s", 9, 3, text)) << text;
  }
}

}  // namespace
