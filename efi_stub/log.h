// Console output and leveled messages of the EFI stub.
//
// Every line the stub shows goes to the UEFI console (ConOut of the system
// table): output_utf16 hands one UTF-16 string to OutputString, output_utf8
// converts UTF-8 text in chunks (a carriage return before every line feed),
// and log_message formats a message and shows it when its level is below
// log_level.
//
// A message carries its level in its first two bytes: 0x01 and a digit '0'
// to '7'. Such a message gets the prefix "EFI stub: ". 0x01 and 'c' marks a
// continuation (shown whatever log_level is, without prefix); a message
// without these bytes is shown always and without prefix. The stub's
// convention: "ERROR: " lines at level 3, "WARNING: " at 4, progress at 6,
// "DEBUG: " at 7.
#pragma once

#include <stdint.h>

#include "efi_stub/uefi.h"

#define LOG_LEVEL_MARK "\x01"
#define LOG_EMERG LOG_LEVEL_MARK "0"
#define LOG_ALERT LOG_LEVEL_MARK "1"
#define LOG_CRIT LOG_LEVEL_MARK "2"
#define LOG_ERR LOG_LEVEL_MARK "3"
#define LOG_WARNING LOG_LEVEL_MARK "4"
#define LOG_NOTICE LOG_LEVEL_MARK "5"
#define LOG_INFO LOG_LEVEL_MARK "6"
#define LOG_DEBUG LOG_LEVEL_MARK "7"
#define LOG_CONT LOG_LEVEL_MARK "c"

// Room for the formatted text of one message, its NUL included.
constexpr uint32_t LOG_MESSAGE_BUFFER_SIZE = 256;

// Writes a NUL-terminated UTF-16 string with the console's OutputString and
// gives back OutputString's status.
extern "C" EFI_STATUS output_utf16(const CHAR16 *text);

// Writes a NUL-terminated UTF-8 string. Malformed sequences never stop the
// output: a byte that starts no valid sequence is shown as the character
// with the byte's value.
extern "C" void output_utf8(const char *text);

// Formats and shows a message (see above). Gives 0 when the level hides it,
// the length of the formatted text when it fitted, or -1 when it was cut to
// its first 255 bytes (then followed by "[Message truncated]\n").
extern "C" int32_t log_message(const char *format, ...);
