// Fuzz driver for the text layer: arbitrary bytes as UTF-16 load options
// (command_line_from_load_options, then parse_boot_options on its result)
// and as a UTF-8 command line (parse_boot_options, parse_framebuffer_option,
// output_utf8). Every buffer is exactly as large as its content, so the
// sanitizers see any read or write beyond it; pool blocks must all be given
// back.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "efi_stub/boot_options.h"
#include "efi_stub/command_line.h"
#include "efi_stub/graphics_option.h"
#include "efi_stub/log.h"
#include "efi_stub/tests/firmware_double.h"

namespace {

void fail(const char *what) {
  fprintf(stderr, "text layer fuzz: %s\n", what);
  abort();
}

void check_command_line(firmware_double &fw, const uint8_t *data, size_t size) {
  // The load options, not terminated, in a block of exactly their size.
  uint8_t *options = size ? static_cast<uint8_t *>(malloc(size)) : nullptr;
  if (size)
    memcpy(options, data, size);
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.LoadOptions = options;
  image.LoadOptionsSize = static_cast<UINT32>(size);

  uint32_t line_size = 0;
  char *line = command_line_from_load_options(&image, &line_size);
  if (!line)
    fail("no command line");
  if (line_size == 0 || line_size > COMMAND_LINE_MAX_LENGTH + 1)
    fail("command line size out of range");
  if (strnlen(line, line_size) >= line_size)
    fail("command line not terminated inside its buffer");
  if (parse_boot_options(line) != EFI_SUCCESS)
    fail("parse_boot_options failed");
  fw.free_pool(line);
  free(options);
}

void check_utf8_text(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  if (parse_boot_options(text.data()) != EFI_SUCCESS)
    fail("parse_boot_options failed");
  parse_framebuffer_option(text.data());
  output_utf8(text.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  firmware_double fw;
  log_level = LOG_LEVEL_DEBUG;
  check_command_line(fw, data, size);
  check_utf8_text(data, size);
  if (fw.live_pool_count() != 0 || fw.bad_free_count() != 0)
    fail("pool blocks leaked or freed twice");
  for (const auto &call : fw.output_calls())
    if (call.size() > 127)
      fail("console chunk longer than 127 units");
  return 0;
}
