// Console output and leveled messages: the units that reach OutputString,
// call by call.
#include <string>
#include <vector>

#include "efi_stub/log.h"
#include "efi_stub/tests/text_layer_fixture.h"

namespace {

using LogTest = TextLayerTest;
using calls = std::vector<std::u16string>;

// A message is shown when its level number is below log_level, so level 6 passes at 7 but not at
// 4, and even level 0 is hidden at 0. Text without a valid level marker, or with LOG_CONT, passes
// at each setting and gets no prefix. The result counts the message's own bytes before carriage
// returns go in: "go\n" gives 3, although the console also gets the prefix and a "\r".
TEST_F(LogTest, LevelsPrefixAndFiltering) {
  struct level_case {
    const char *what;
    int32_t log_level;
    const char *format;
    int32_t result;
    std::string shown;  // all calls joined
  };
  const level_case cases[] = {
      {"level 6 at the default", 7, LOG_INFO "go\n", 3, "EFI stub: go\r\n"},
      {"level 6 when quiet", 4, LOG_INFO "go\n", 0, ""},
      {"level 3 when quiet", 4, LOG_ERR "bad\n", 4, "EFI stub: bad\r\n"},
      {"level 7 at the default", 7, LOG_DEBUG "dbg\n", 0, ""},
      {"level 7 with debug", 10, LOG_DEBUG "dbg\n", 4, "EFI stub: dbg\r\n"},
      {"no level when quiet", 4, "plain\n", 6, "plain\r\n"},
      {"continuation when quiet", 4, LOG_CONT "more", 4, "more"},
      {"0x01 and '9'", 7, "\x01" "9x", 3, "\x01" "9x"},
      {"0x01 and a letter", 7, "\x01" "ax", 3, "\x01" "ax"},
      {"0x01 alone", 7, "\x01", 1, "\x01"},
      {"level 0 at log level 0", 0, LOG_EMERG "x", 0, ""},
      {"no level at log level 0", 0, "x", 1, "x"},
  };
  for (const auto &c : cases) {
    // The double collects calls across rows, so each row starts from an empty record.
    fw.clear_output();
    log_level = c.log_level;
    EXPECT_EQ(log_message(c.format), c.result) << c.what;
    EXPECT_EQ(fw.output_text(), c.shown) << c.what;
  }
}

TEST_F(LogTest, SuppressedMessageLooksAtNoArgument) {
  // Level 6 is not below 4, so the call has to return 0 before any formatting starts.
  log_level = 4;
  // The string argument is never read: a bad pointer is harmless.
  EXPECT_EQ(log_message(LOG_INFO "%s\n", reinterpret_cast<const char *>(1)), 0);
  EXPECT_TRUE(fw.output_calls().empty());
}

TEST_F(LogTest, FormatsArgumentsAfterThePrefix) {
  // The 15 is 7 for "ERROR: ", 4 for "code", 1 for the space, 2 for "-5" and 1 for the line feed.
  // The prefix is a console call of its own and is not counted.
  EXPECT_EQ(log_message(LOG_ERR "ERROR: %s %d\n", "code", -5), 15);
  EXPECT_EQ(fw.output_calls(), (calls{u"EFI stub: ", u"ERROR: code -5\r\n"}));
}

TEST_F(LogTest, MessageOf255BytesIsWholeAnd256IsCut) {
  std::string text255(255, 'm');
  EXPECT_EQ(log_message("%s", text255.c_str()), 255);
  EXPECT_EQ(fw.output_text(), text255);

  fw.clear_output();
  std::string text256(256, 'n');
  // One byte too many turns the result into -1, but the first 255 bytes still reach the console,
  // followed by the truncation mark.
  EXPECT_EQ(log_message(LOG_ERR "%s", text256.c_str()), -1);
  EXPECT_EQ(fw.output_text(), "EFI stub: " + std::string(255, 'n') + "[Message truncated]\r\n");
}

TEST_F(LogTest, LineFeedsGetACarriageReturn) {
  output_utf8("a\nb");
  EXPECT_EQ(fw.output_calls(), (calls{u"a\r\nb"}));
  fw.clear_output();
  // The byte before a line feed is not looked at, so an existing "\r" is doubled.
  output_utf8("a\r\nb");
  EXPECT_EQ(fw.output_calls(), (calls{u"a\r\r\nb"}));
}

TEST_F(LogTest, ChunksOfAtMost127Units) {
  // A chunk is closed at 126 units, because the next character may need two: 300 units go out as
  // 126 + 126 + 48. Only a pair that starts at unit 125 fills a chunk to 127.
  output_utf8(std::string(300, 'x').c_str());
  ASSERT_EQ(fw.output_calls().size(), 3u);
  EXPECT_EQ(fw.output_calls()[0].size(), 126u);
  EXPECT_EQ(fw.output_calls()[1].size(), 126u);
  EXPECT_EQ(fw.output_calls()[2].size(), 48u);

  // A pair that starts at unit 125 goes into the same chunk.
  fw.clear_output();
  output_utf8((std::string(125, 'x') + "\n").c_str());
  EXPECT_EQ(fw.output_calls(), (calls{std::u16string(125, u'x') + u"\r\n"}));

  fw.clear_output();
  // The four bytes become a surrogate pair, which must not be split between two calls; "y" then
  // opens the next chunk.
  output_utf8((std::string(125, 'x') + "\xF0\x9F\x98\x80" + "y").c_str());
  EXPECT_EQ(fw.output_calls(), (calls{std::u16string(125, u'x') + u"\xD83D\xDE00", u"y"}));
}

TEST_F(LogTest, MalformedUtf8ShowsTheByteValues) {
  struct utf8_case {
    const char *bytes;
    std::u16string units;
  };
  const utf8_case cases[] = {
      {"\xC3\xA9", u"\u00E9"},
      {"\xC3", u"\u00C3"},
      {"\xC3" "a", u"\u00C3a"},
      {"\xC0\x80", u"\u00C0\u0080"},                    // overlong
      {"\xE0\x9F\xBF", u"\u00E0\u009F\u00BF"},          // overlong 3-byte form
      {"\xF0\x8F\xBF\xBF", u"\u00F0\u008F\u00BF\u00BF"},  // overlong 4-byte form
      {"\xED\xA0\x80", u"\u00ED\u00A0\u0080"},          // an encoded surrogate
      {"\xEF\xBF\xBD", u"\uFFFD"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},            // U+10FFFF
      {"\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},  // 0x110000
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\x80\xBF", u"\u0080\u00BF"},                    // stray follow-on bytes
      {"\xF8\x88\x80\x80\x80", u"\u00F8\u0088\u0080\u0080\u0080"},
      {"\xFF", u"\u00FF"},
      {"\xE2\x82", u"\u00E2\u0082"},                    // cut short by the NUL
      {"\xE2\x82\xAC\xE2", u"\u20AC\u00E2"},
  };
  for (const auto &c : cases) {
    fw.clear_output();
    output_utf8(c.bytes);
    EXPECT_EQ(fw.output_calls(), (calls{c.units})) << c.bytes;
  }
}

TEST_F(LogTest, EmptyStringMakesNoCall) {
  output_utf8("");
  EXPECT_EQ(fw.call_count(efi_service::OutputString), 0u);
}

TEST_F(LogTest, FailedChunkIsLostAndOutputGoesOn) {
  // The fault hits the first chunk of 126 units. Both calls are counted, but just the remaining
  // 200 - 126 = 74 units are recorded.
  fw.fail_nth_call(efi_service::OutputString, 1, EFI_DEVICE_ERROR);
  output_utf8(std::string(200, 'x').c_str());
  EXPECT_EQ(fw.call_count(efi_service::OutputString), 2u);
  EXPECT_EQ(fw.output_calls(), (calls{std::u16string(74, u'x')}));
}

TEST_F(LogTest, OutputUtf16GivesTheConsoleStatus) {
  // Unlike an injected fault, output_status changes what the call returns while the text is still
  // recorded.
  fw.output_status = EFI_UNSUPPORTED;
  EXPECT_EQ(output_utf16(u"hi"), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.output_calls(), (calls{u"hi"}));
}

}  // namespace
