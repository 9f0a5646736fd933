#include "efi_stub/boot_options.h"

#include "efi_stub/graphics_option.h"
#include "efi_stub/system_table.h"
#include "string_routines/string_routines.h"

int32_t log_level = LOG_LEVEL_DEFAULT;
uint8_t kaslr_disabled = 1;
uint8_t initrd_disabled = 0;
uint8_t virtual_map_disabled = 0;
uint8_t pci_dma_disable_at_exit = 0;

// Class bits of each ISO 8859-1 code: upper 0x01, lower 0x02, digit 0x04,
// control 0x08, punctuation 0x10, whitespace 0x20, hexadecimal letter 0x40,
// hard space 0x80 (see boot_options.h). 0x80..0x9F have no class.
const uint8_t character_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x10
    0xA0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0xA0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xA0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xB0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xC0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // 0xD0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xE0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xF0
};

namespace {

constexpr uint8_t digit_or_hex_letter = CHARACTER_DIGIT | CHARACTER_HEX_LETTER;
constexpr char quote = '"';
constexpr char efifb_prefix[] = "efifb:";

bool is_digit_or_hex_letter(char c) {
  // The cast keeps the index in 0..255: where char is signed, a byte such as 0xE9 would otherwise
  // index before the table.
  return (character_class_table[static_cast<uint8_t>(c)] & digit_or_hex_letter) != 0;
}

// Value of a character of the digit-or-hexadecimal-letter class.
uint32_t digit_value(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<uint32_t>(c - '0');
  // Setting bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' (0x62), giving 11. Other
  // characters give meaningless values, so the class must be tested first.
  return static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

void apply_efi_items(const char *list) {
  // Assigned, not just set: with several "efi=" options, the last one decides this flag.
  virtual_map_disabled = list_has_item(list, "novamap");
  if (list_has_item(list, "disable_early_pci_dma"))
    pci_dma_disable_at_exit = 1;
  // Tested after the positive item, so it wins when one list holds both, whatever their order.
  if (list_has_item(list, "no_disable_early_pci_dma"))
    pci_dma_disable_at_exit = 0;
  if (list_has_item(list, "debug"))
    log_level = LOG_LEVEL_DEBUG;
  // "nochunk" is a known item that changes nothing here.
}

}  // namespace

extern "C" char *skip_whitespace(const char *text) {
  while (is_whitespace_character(*text))
    text++;
  return const_cast<char *>(text);
}

// For video="efifb:a b" quiet, the '=' at 5 and the closing quote at 16 become NULs, the value is
// efifb:a b, and the result points at quiet. A quote that is never closed makes the argument run
// to the end of the line.
extern "C" char *split_next_argument(char *argument, char **name, char **value) {
  bool in_quotes = false;
  bool began_with_quote = false;
  if (*argument == quote) {
    argument++;
    in_quotes = true;
    began_with_quote = true;
  }

  // An '=' at index 0 leaves the split point at 0, which counts as none.
  uint32_t split = 0;
  uint32_t stop = 0;
  for (; argument[stop]; stop++) {
    char c = argument[stop];
    if (!in_quotes && is_whitespace_character(c))
      break;
    if (split == 0 && c == '=')
      split = stop;
    else if (c == quote)
      in_quotes = !in_quotes;
  }
  // A lone quote leaves stop at 0, where there is no previous character to look at.
  bool ends_in_quote = stop > 0 && argument[stop - 1] == quote;

  *name = argument;
  *value = nullptr;
  if (split != 0) {
    argument[split] = 0;
    char *v = argument + split + 1;
    if (*v == quote) {
      v++;
      if (ends_in_quote) {
        argument[stop - 1] = 0;
        ends_in_quote = false;
      }
    }
    *value = v;
  }
  // Handles quotes around the whole argument, as in "efi=debug": the opening one was stepped over
  // at the start, and the closing one goes here.
  if (began_with_quote && ends_in_quote)
    argument[stop - 1] = 0;

  char *next = argument + stop;
  // At the end of the line, next stays on the final NUL; stepping over it would read past the
  // string.
  if (*next) {
    *next = 0;
    next++;
  }
  return skip_whitespace(next);
}

extern "C" bool list_has_item(const char *list, const char *item) {
  if (*list == 0)
    return false;
  size_t length = strlen(item);
  // Comparison starts only at the list's start or after a comma, so "disable_early_pci_dma" is not
  // found inside "no_disable_early_pci_dma".
  for (const char *p = list;;) {
    if (strncmp(p, item, length) == 0 && (p[length] == ',' || p[length] == 0))
      return true;
    p = strchr(p, ',');
    if (!p)
      return false;
    p++;
  }
}

extern "C" uint64_t parse_unsigned_number(const char *text, const char **end, uint32_t base) {
  bool hex_prefix = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (base == 0) {
    // Without a hexadecimal digit after it, "0x" is read in base 8: the value is 0 and *end points
    // at the 'x'.
    if (hex_prefix && is_digit_or_hex_letter(text[2])) {
      text += 2;
      base = 16;
    } else {
      base = text[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix) {
    text += 2;
  }

  uint64_t value = 0;
  // Digits too large for the base end the number: "08" with base 0 gives 0 and stops at the '8'.
  // Text without a usable digit also gives 0.
  for (; is_digit_or_hex_letter(*text) && digit_value(*text) < base; text++)
    value = value * base + digit_value(*text);
  if (end)
    *end = text;
  return value;
}

extern "C" EFI_STATUS parse_boot_options(const char *command_line) {
  if (!command_line)
    return EFI_SUCCESS;

  size_t length = strnlen(command_line, BOOT_OPTIONS_MAX_LENGTH);
  char *copy = nullptr;
  EFI_STATUS status = firmware_boot_services()->AllocatePool(EfiLoaderData, length + 1,
                                                               reinterpret_cast<VOID **>(&copy));
  if (EFI_ERROR(status))
    return status;
  memcpy(copy, command_line, length);
  copy[length] = 0;

  for (char *p = skip_whitespace(copy); *p;) {
    char *name;
    char *value;
    p = split_next_argument(p, &name, &value);

    if (!value && strcmp(name, "--") == 0)
      break;
    if (strcmp(name, "nokaslr") == 0) {
      kaslr_disabled = 1;
    } else if (strcmp(name, "quiet") == 0) {
      log_level = LOG_LEVEL_QUIET;
    } else if (strcmp(name, "noinitrd") == 0) {
      initrd_disabled = 1;
    } else if (strcmp(name, "efi") == 0 && value) {
      apply_efi_items(value);
    } else if (strcmp(name, "video") == 0 && value && starts_with(value, efifb_prefix)) {
      parse_framebuffer_option(value + sizeof efifb_prefix - 1);
    }
  }

  firmware_free_pool(copy);
  return EFI_SUCCESS;
}
