// The EFI stub's own options from the kernel command line, and the small
// text routines that the options, the command line and the graphics option
// share.
//
// Options: "nokaslr", "quiet" (log_level 4), "noinitrd", "efi=" with a
// comma-separated list of items ("novamap", "disable_early_pci_dma",
// "no_disable_early_pci_dma", "debug" (log_level 10), "nochunk"),
// "video=efifb:..." (the graphics request) and "--", which ends the
// options. Anything else is the kernel's and is skipped.
#pragma once

#include <stdint.h>

#include "efi_stub/uefi.h"

// Option values, in the initialised data. The byte flags hold 0 or 1.
extern "C" int32_t log_level;                // a message is shown when its level is below this (7)
extern "C" uint8_t kaslr_disabled;           // 1 from the start: "nokaslr" changes nothing
extern "C" uint8_t initrd_disabled;          // "noinitrd"
extern "C" uint8_t virtual_map_disabled;     // "efi=" list holds "novamap"; also set by the entry flow
extern "C" uint8_t pci_dma_disable_at_exit;  // "efi=" item "disable_early_pci_dma"

constexpr int32_t LOG_LEVEL_DEFAULT = 7;
constexpr int32_t LOG_LEVEL_QUIET = 4;
constexpr int32_t LOG_LEVEL_DEBUG = 10;

// The longest command line that is parsed; the rest is not looked at.
constexpr uint32_t BOOT_OPTIONS_MAX_LENGTH = 1023;

// Sets the option values from a NUL-terminated command line (NULL sets
// nothing). Works on a pool copy of the line; the only failure is that
// allocation, whose status is returned with no option set. Prints nothing.
extern "C" EFI_STATUS parse_boot_options(const char *command_line);

// Character classes of ISO 8859-1, one byte of class bits per code.
enum : uint8_t {
  CHARACTER_UPPER = 0x01,
  CHARACTER_LOWER = 0x02,
  CHARACTER_DIGIT = 0x04,
  CHARACTER_CONTROL = 0x08,
  CHARACTER_PUNCTUATION = 0x10,
  CHARACTER_WHITESPACE = 0x20,
  CHARACTER_HEX_LETTER = 0x40,
  CHARACTER_HARD_SPACE = 0x80,
};
extern "C" const uint8_t character_class_table[256];

inline bool is_whitespace_character(char c) {
  return (character_class_table[static_cast<uint8_t>(c)] & CHARACTER_WHITESPACE) != 0;
}

// The first position at or after text that is not whitespace (the NUL is
// not whitespace).
extern "C" char *skip_whitespace(const char *text);

// Splits the argument that starts at `argument` (not whitespace, not NUL)
// in place: *name gets the name, *value the value after the first '=' or
// NULL. Double quotes group blanks into one argument and are removed around
// the argument and around the value. Gives the start of the next argument.
extern "C" char *split_next_argument(char *argument, char **name, char **value);

// True when the comma-separated list holds item as a whole item.
extern "C" bool list_has_item(const char *list, const char *item);

// An unsigned number at text, value * base + digit modulo 2^64, no sign, no
// leading blanks. Base 0 detects "0x"/"0X" followed by a hexadecimal digit
// (base 16), a leading "0" (base 8), else base 10; base 16 skips a leading
// "0x"/"0X". *end (when end is not NULL) gets the first character not used.
extern "C" uint64_t parse_unsigned_number(const char *text, const char **end, uint32_t base);
