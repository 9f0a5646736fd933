#include "efi_stub/graphics_option.h"

#include "efi_stub/boot_options.h"
#include "string_routines/string_routines.h"

framebuffer_request_record framebuffer_request = {};

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// The character after an accepted item: the end of the text or a comma.
bool ends_item(char c) { return c == 0 || c == ','; }

constexpr char mode_prefix[] = "mode=";

// "mode=" N. Gives the position after the item, or NULL.
const char *take_mode_item(const char *item) {
  if (!starts_with(item, mode_prefix))
    return nullptr;
  const char *end;
  uint64_t mode = parse_unsigned_number(item + sizeof mode_prefix - 1, &end, 0);
  if (!ends_item(*end))
    return nullptr;
  framebuffer_request.kind = FRAMEBUFFER_REQUEST_MODE;
  framebuffer_request.mode_or_width = static_cast<uint32_t>(mode);
  return end;
}

// W "x" H, optionally "-rgb", "-bgr" or "-" D. Gives the position after the
// item, or NULL.
const char *take_resolution_item(const char *item) {
  if (!is_decimal_digit(*item))
    return nullptr;
  const char *p;
  uint64_t width = parse_unsigned_number(item, &p, 10);
  if (p[0] != 'x' || !is_decimal_digit(p[1]))
    return nullptr;
  uint64_t height = parse_unsigned_number(p + 1, &p, 10);

  int32_t format = FRAMEBUFFER_FORMAT_ANY;
  uint64_t depth = 0;
  if (*p == '-') {
    p++;
    if (starts_with(p, "rgb")) {
      format = FRAMEBUFFER_FORMAT_RGB;
      p += 3;
    } else if (starts_with(p, "bgr")) {
      format = FRAMEBUFFER_FORMAT_BGR;
      p += 3;
    } else if (is_decimal_digit(*p)) {
      depth = parse_unsigned_number(p, &p, 10);
    } else {
      return nullptr;
    }
  }
  if (!ends_item(*p))
    return nullptr;

  framebuffer_request.kind = FRAMEBUFFER_REQUEST_RESOLUTION;
  framebuffer_request.mode_or_width = static_cast<uint32_t>(width);
  framebuffer_request.height = static_cast<uint32_t>(height);
  framebuffer_request.format = format;
  framebuffer_request.depth = static_cast<uint8_t>(depth);
  return p;
}

// A keyword item that sets only the kind.
const char *take_keyword_item(const char *item, const char *keyword, uint32_t kind) {
  size_t length = strlen(keyword);
  if (!starts_with(item, keyword) || !ends_item(item[length]))
    return nullptr;
  framebuffer_request.kind = kind;
  return item + length;
}

}  // namespace

extern "C" bool starts_with(const char *string, const char *prefix) {
  return strncmp(string, prefix, strlen(prefix)) == 0;
}

extern "C" void parse_framebuffer_option(const char *text) {
  while (*text) {
    const char *after = take_mode_item(text);
    if (!after)
      after = take_resolution_item(text);
    if (!after)
      after = take_keyword_item(text, "auto", FRAMEBUFFER_REQUEST_AUTO);
    if (!after)
      after = take_keyword_item(text, "list", FRAMEBUFFER_REQUEST_LIST);
    if (!after) {
      // Not accepted: skip up to and including the next comma.
      after = strchr(text, ',');
      if (!after)
        return;
    }
    text = *after == ',' ? after + 1 : after;
  }
}
