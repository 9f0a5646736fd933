// The graphics request from "video=efifb:..." on the command line, read when
// the display mode is chosen.
//
// The value is a comma-separated list; the last item that parses decides the
// kind: "mode=N" (mode number N), "WxH" with an optional "-rgb", "-bgr" or
// "-D" (a resolution, pixel format or depth), "auto" (the largest mode) and
// "list" (show the modes). Items that do not parse are skipped silently.
#pragma once

#include <stdint.h>

enum : uint32_t {
  FRAMEBUFFER_REQUEST_NONE = 0,        // the current mode stays
  FRAMEBUFFER_REQUEST_MODE = 1,        // mode number mode_or_width
  FRAMEBUFFER_REQUEST_RESOLUTION = 2,  // mode_or_width x height, format, depth
  FRAMEBUFFER_REQUEST_AUTO = 3,        // the largest mode
  FRAMEBUFFER_REQUEST_LIST = 4,        // list the modes and wait for a key
};

// Pixel formats a resolution request may name; -1 takes any.
constexpr int32_t FRAMEBUFFER_FORMAT_ANY = -1;
constexpr int32_t FRAMEBUFFER_FORMAT_RGB = 0;  // PixelRedGreenBlueReserved8BitPerColor
constexpr int32_t FRAMEBUFFER_FORMAT_BGR = 1;  // PixelBlueGreenRedReserved8BitPerColor

struct framebuffer_request_record {
  uint32_t kind;
  uint32_t mode_or_width;
  uint32_t height;
  int32_t format;
  uint8_t depth;  // bits per pixel, 0 for any
};

// All zero at start; written only by parse_framebuffer_option and never
// reset, so several "video=efifb:" options act as one longer list.
extern "C" framebuffer_request_record framebuffer_request;

// Takes the text after "efifb:" into framebuffer_request. Prints nothing.
extern "C" void parse_framebuffer_option(const char *text);

// True when string begins with prefix (an empty prefix always matches).
extern "C" bool starts_with(const char *string, const char *prefix);
