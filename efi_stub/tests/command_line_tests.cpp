// The command line from the load options: the walk's limits and cut point,
// the UTF-16 to UTF-8 conversion, and what is allocated.
#include <memory>
#include <string>
#include <vector>

#include "efi_stub/command_line.h"
#include "efi_stub/tests/text_layer_fixture.h"

namespace {

using CommandLineTest = TextLayerTest;

// Start of the message; the tests append the cut length and " bytes\r\n".
constexpr char too_long_message[] = "EFI stub: ERROR: Command line is too long: truncated to ";

// Load options of exactly these units, with no terminator behind them.
struct load_options {
  // One unit more than the text, so that the block is never empty and the extra byte counted for
  // an odd size still lies inside it.
  std::unique_ptr<CHAR16[]> units;
  EFI_LOADED_IMAGE_PROTOCOL image{};

  explicit load_options(const std::u16string &text, uint32_t extra_byte = 0) {
    units.reset(new CHAR16[text.size() + 1]);
    std::copy(text.begin(), text.end(), units.get());
    image.LoadOptions = units.get();
    image.LoadOptionsSize = static_cast<uint32_t>(text.size() * 2 + extra_byte);
  }
};

// What one conversion left behind: the text up to its first NUL, the reported buffer size
// including the NUL, and the console output.
struct result {
  std::string text;
  uint32_t size;
  std::string messages;
};

// Runs one conversion and checks ownership on the way: the returned line must be a live
// EfiLoaderData pool block of exactly the reported size. Text and messages are copied out before
// the block is freed.
result convert(firmware_double &fw, const EFI_LOADED_IMAGE_PROTOCOL &image) {
  fw.clear_output();
  // A start value that no case expects, so a size that was never stored shows up.
  uint32_t size = 0xDEAD;
  char *line = command_line_from_load_options(&image, &size);
  EXPECT_NE(line, nullptr);
  if (!line)
    return {};
  result r{line, size, fw.output_text()};
  auto block = fw.live_pool_blocks().find(line);
  EXPECT_NE(block, fw.live_pool_blocks().end());
  if (block != fw.live_pool_blocks().end()) {
    EXPECT_EQ(block->second.type, EfiLoaderData);
    EXPECT_EQ(block->second.size, size);
  }
  fw.free_pool(line);
  return r;
}

// Widens byte by byte, which is right for codes below 0x80 only.
std::u16string ascii(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// The positions are byte offsets into the finished text and must lie below length.
std::string with_blanks_at(size_t length, std::vector<size_t> blanks, char filler = 'k') {
  std::string text(length, filler);
  for (size_t b : blanks)
    text[b] = ' ';
  return text;
}

// Without one whole UTF-16 unit there is nothing to read. The result is still an allocated line,
// holding just its NUL, hence size 1 and no message.
TEST_F(CommandLineTest, MissingOptionsGiveTheEmptyLine) {
  CHAR16 one_unit[] = {u'q'};
  struct missing_case {
    const char *what;
    void *options;
    uint32_t size;
  };
  const missing_case cases[] = {
      {"no options", nullptr, 0}, {"null with a size", nullptr, 40}, {"size 0", one_unit, 0}, {"size 1", one_unit, 1}};
  for (const auto &c : cases) {
    EFI_LOADED_IMAGE_PROTOCOL image{};
    image.LoadOptions = c.options;
    image.LoadOptionsSize = c.size;
    result r = convert(fw, image);
    EXPECT_EQ(r.text, "") << c.what;
    EXPECT_EQ(r.size, 1u) << c.what;
    EXPECT_EQ(r.messages, "") << c.what;
  }
}

TEST_F(CommandLineTest, Conversions) {
  struct conversion_case {
    const char *what;
    std::u16string options;
    std::string line;
    uint32_t size;
  };
  // Sizes count UTF-8 bytes plus the NUL: U+00E9 and U+20AC take 2 + 3 + 1 = 6. An unpaired
  // surrogate becomes the three bytes of U+FFFD, but a high one in the last unit is dropped and
  // not counted. Strings with an inner NUL give their length explicitly, as the constructor would
  // otherwise stop there.
  const conversion_case cases[] = {
      {"ends at NUL", std::u16string(u"quiet\0more", 10), "quiet", 6},
      {"ends at line feed", u"a b\nc", "a b", 4},
      {"carriage return stays", u"a\r\nb", "a\r", 3},
      {"two and three bytes", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC", 6},
      {"surrogate pair", u"\xD83D\xDE00!", "\xF0\x9F\x98\x80!", 6},
      {"lone low surrogate", u"a\xDC00" "b", "a\xEF\xBF\xBD" "b", 6},
      {"high surrogate before a letter", u"\xD800" "b", "\xEF\xBF\xBD" "b", 5},
      {"high surrogate as the last unit", u"ab\xD800", "ab", 3},
      // Counted by the walk, dropped by the conversion: the buffer keeps its
      // counted size.
      {"high surrogate before the NUL", std::u16string(u"a\xD800\0z", 4), "a", 5},
      {"high surrogate before a line feed", u"a\xD800\nz", "a", 5},
  };
  for (const auto &c : cases) {
    load_options options(c.options);
    result r = convert(fw, options.image);
    EXPECT_EQ(r.text, c.line) << c.what;
    EXPECT_EQ(r.size, c.size) << c.what;
    EXPECT_EQ(r.messages, "") << c.what;
  }
}

TEST_F(CommandLineTest, OddLastByteIsIgnored) {
  // Five bytes for two units: the size is halved rounding down.
  load_options options(u"ab", 1);
  EXPECT_EQ(convert(fw, options.image).text, "ab");
}

// Up to 1023 bytes fit beside the NUL. A longer line is cut at its last whitespace outside quotes,
// and to nothing when it has none.
TEST_F(CommandLineTest, LengthLimit) {
  struct limit_case {
    const char *what;
    std::u16string options;
    uint32_t length;
    bool message;
  };
  // 1100 units in all, with the blanks at 111 and 601. Both lie within the limit but inside the
  // quotes, so neither may serve as a cut point.
  std::string quoted = std::string(100, 'q') + "\"" + with_blanks_at(900, {10, 500}) + "\"" + std::string(98, 'q');
  // A blank at offset 1023 still counts, because exactly 1023 bytes precede it; one at 1024 does
  // not. Characters are taken whole: 1020 + 3 bytes just fit, while 1021 + 4 do not, and with no
  // blank to fall back on the length becomes 0.
  const limit_case cases[] = {
      {"1023 bytes, no terminator", ascii(std::string(1023, 'a')), 1023, false},
      {"1024 bytes without whitespace", ascii(std::string(1024, 'a')), 0, true},
      {"blanks at 500 and 1020", ascii(with_blanks_at(1100, {500, 1020})), 1020, true},
      {"blank at 1023", ascii(with_blanks_at(1100, {1023})), 1023, true},
      {"blank at 1024 comes too late", ascii(with_blanks_at(1100, {700, 1024})), 700, true},
      {"tab is a cut point", ascii(with_blanks_at(1100, {}) .replace(600, 1, "\t")), 600, true},
      {"blanks only inside quotes", ascii(quoted), 0, true},
      {"1021 bytes then a 4-byte character", ascii(std::string(1021, 'a')) + u"\xD83D\xDE00", 0, true},
      {"1020 bytes then a 3-byte character", ascii(std::string(1020, 'a')) + u"\u20AC", 1023, false},
      {"two-byte characters up to the limit", std::u16string(511, u'\u00E9') + u"z", 1023, false},
  };
  for (const auto &c : cases) {
    load_options options(c.options);
    result r = convert(fw, options.image);
    EXPECT_EQ(r.size, c.length + 1) << c.what;
    if (c.message)
      EXPECT_EQ(r.messages, too_long_message + std::to_string(c.length) + " bytes\r\n") << c.what;
    else
      EXPECT_EQ(r.messages, "") << c.what;
  }
}

TEST_F(CommandLineTest, CutLineHoldsTheTextBeforeTheCutPoint) {
  std::string text = with_blanks_at(1100, {500, 1020});
  load_options options(ascii(text));
  // The later of the two blanks wins, and the blank itself is not part of the result.
  EXPECT_EQ(convert(fw, options.image).text, text.substr(0, 1020));

  // A 4-byte character that would cross the limit is not taken.
  load_options crossing(ascii("a " + std::string(1019, 'b')) + u"\xD83D\xDE00");
  // "a " and 1019 letters make 1021 bytes, so the line falls back to the blank at offset 1.
  EXPECT_EQ(convert(fw, crossing.image).text, "a");
}

TEST_F(CommandLineTest, PoolExhaustedGivesNullAndLeavesTheSize) {
  load_options options(u"quiet");
  fw.fail_nth_call(efi_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  // An arbitrary mark that must survive: on failure the size is not written, and no message is
  // printed.
  uint32_t size = 77;
  EXPECT_EQ(command_line_from_load_options(&options.image, &size), nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(fw.output_text(), "");
}

}  // namespace
