#include "efi_stub/command_line.h"

#include "efi_stub/boot_options.h"
#include "efi_stub/format.h"
#include "efi_stub/log.h"
#include "efi_stub/system_table.h"

namespace {

constexpr CHAR16 line_feed = u'\n';
constexpr CHAR16 double_quote = u'"';

// The UTF-8 length of the command line that the load options give, counted
// the way the formatter converts them, and cut back to the last whitespace
// outside double quotes when the options are too long.
uint32_t command_line_length(const CHAR16 *options, uint32_t units) {
  uint32_t count = 0;
  uint32_t cut_point = 0;
  bool in_quotes = false;

  for (uint32_t i = 0; i < units;) {
    uint32_t unit = options[i];
    if (unit == 0 || unit == line_feed)
      break;
    if (unit <= 0x7F) {
      if (unit == double_quote)
        in_quotes = !in_quotes;
      else if (!in_quotes && is_whitespace_character(static_cast<char>(unit)))
        cut_point = count;
      count += 1;
      i += 1;
    } else {
      // A high surrogate as the very last unit ends the options uncounted;
      // anywhere else the unit after it may be read.
      if (is_high_surrogate(unit) && i + 1 == units)
        break;
      uint32_t used;
      count += utf8_length(utf16_code_point(options + i, &used));
      i += used;
    }

    if (count > COMMAND_LINE_MAX_LENGTH) {
      log_message(LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n",
                  static_cast<int>(cut_point));
      return cut_point;
    }
  }
  return count;
}

}  // namespace

extern "C" char *command_line_from_load_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                                uint32_t *size) {
  const CHAR16 *options = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
  uint32_t length = 0;
  if (options && loaded_image->LoadOptionsSize >= sizeof(CHAR16))
    length = command_line_length(options, loaded_image->LoadOptionsSize / sizeof(CHAR16));

  char *command_line = nullptr;
  EFI_STATUS status = firmware_boot_services()->AllocatePool(EfiLoaderData, length + 1,
                                                               reinterpret_cast<VOID **>(&command_line));
  if (EFI_ERROR(status))
    return nullptr;

  snprintf(command_line, length + 1, "%.*ls", static_cast<int>(length), options);
  *size = length + 1;
  return command_line;
}
