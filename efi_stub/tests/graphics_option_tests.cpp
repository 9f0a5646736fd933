// The graphics option: "video=efifb:" values and the request they leave.
#include <string>

#include "efi_stub/boot_options.h"
#include "efi_stub/graphics_option.h"
#include "efi_stub/tests/text_layer_fixture.h"

namespace {

using GraphicsOptionTest = TextLayerTest;

// Turns the five fields into text, so one EXPECT_EQ compares a whole record and a mismatch prints
// the value of each field by name.
std::string describe(const framebuffer_request_record &r) {
  return "kind " + std::to_string(r.kind) + ", mode_or_width " + std::to_string(r.mode_or_width) + ", height " +
         std::to_string(r.height) + ", format " + std::to_string(r.format) + ", depth " + std::to_string(r.depth);
}

TEST_F(GraphicsOptionTest, ValueTable) {
  struct value_case {
    const char *value;
    framebuffer_request_record want;
  };
  constexpr framebuffer_request_record none = {};
  // Numbers after "mode=" follow the C prefixes: 0x1F is 31, 010 is 8, and 08 is refused because 8
  // is no octal digit. Oversized numbers wrap: 4294967298 is 2^32 + 2 and gives 2, depth 300 gives
  // 300 - 256 = 44. An unknown item is skipped, and among valid items the later one wins.
  const value_case cases[] = {
      {"", none},
      {"mode=3", {1, 3, 0, 0, 0}},
      {"mode=0x1F", {1, 31, 0, 0, 0}},
      {"mode=010", {1, 8, 0, 0, 0}},
      {"mode=", {1, 0, 0, 0, 0}},
      {"mode=,", {1, 0, 0, 0, 0}},
      {"mode=08", none},
      {"mode=4294967298", {1, 2, 0, 0, 0}},
      {"1024x768", {2, 1024, 768, -1, 0}},
      {"1024x768-bgr", {2, 1024, 768, 1, 0}},
      {"1024x768-rgb", {2, 1024, 768, 0, 0}},
      {"800x600-16", {2, 800, 600, -1, 16}},
      {"800x600-300", {2, 800, 600, -1, 44}},
      {"1024X768", none},
      {"1024x", none},
      {"x768", none},
      {"1024x768-", none},
      {"1024x768-rgb24", none},
      {"1024x768-32bit", none},
      {"1024x768x", none},
      {"auto,list", {4, 0, 0, 0, 0}},
      {"list,auto", {3, 0, 0, 0, 0}},
      {"1024x768,mode=2", {1, 2, 768, -1, 0}},
      {"mode=2,1024x768", {2, 1024, 768, -1, 0}},
      {"autox", none},
      {"Auto", none},
      {",,auto", {3, 0, 0, 0, 0}},
      {"bogus,auto", {3, 0, 0, 0, 0}},
      {"auto,bogus", {3, 0, 0, 0, 0}},
      {"auto,", {3, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    // The parser writes just the fields its option form uses: "1024x768,mode=2" still has height
    // 768 and format -1. Without this reset, one case would leak into the next.
    framebuffer_request = {};
    parse_framebuffer_option(c.value);
    EXPECT_EQ(describe(framebuffer_request), describe(c.want)) << "efifb:" << c.value;
  }
}

TEST_F(GraphicsOptionTest, ReachedThroughTheVideoOption) {
  struct video_case {
    const char *line;
    framebuffer_request_record want;
  };
  const video_case cases[] = {
      {"video=efifb:auto", {3, 0, 0, 0, 0}},
      {"video=efifb", {}},
      {"video=efifb:", {}},
      {"video=vesafb:auto", {}},
      {"video", {}},
      {"video=\"efifb:list\"", {4, 0, 0, 0, 0}},
      {"video=efifb:1024x768 video=efifb:list", {4, 1024, 768, -1, 0}},
  };
  for (const auto &c : cases) {
    reset_options();
    // Values that leave no request still give EFI_SUCCESS, so the record is the one sign of what
    // was accepted. Repeated options add up: the closing row keeps 1024x768 under kind 4.
    EXPECT_EQ(parse_boot_options(c.line), EFI_SUCCESS);
    EXPECT_EQ(describe(framebuffer_request), describe(c.want)) << c.line;
  }
}

TEST(GraphicsOptionText, StartsWith) {
  EXPECT_TRUE(starts_with("efifb:x", "efifb:"));
  EXPECT_TRUE(starts_with("anything", ""));
  EXPECT_TRUE(starts_with("", ""));
  EXPECT_FALSE(starts_with("efifb", "efifb:"));
  EXPECT_FALSE(starts_with("EFIFB:", "efifb:"));
}

}  // namespace
