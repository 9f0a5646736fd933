// The kernel command line, made from the loaded image's load options.
#pragma once

#include <stdint.h>

#include "efi_stub/uefi.h"

// The command line holds at most this many bytes before its NUL.
constexpr uint32_t COMMAND_LINE_MAX_LENGTH = 1023;

// Converts the UTF-16 load options to a NUL-terminated UTF-8 command line in
// pool memory (EfiLoaderData), ending at the first NUL or line feed. Options
// longer than COMMAND_LINE_MAX_LENGTH bytes are cut at the last whitespace
// outside double quotes, with an error message. Missing options give the
// empty line. *size gets the bytes allocated (length + 1). NULL when the
// pool is exhausted; *size is then not written.
extern "C" char *command_line_from_load_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                                uint32_t *size);
