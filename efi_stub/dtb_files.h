// Files named in the load options (the device-tree files of "dtb="), loaded
// one after the other into one page allocation.
#pragma once

#include "efi_stub/uefi.h"

// The file record handed to GetInfo: EFI_FILE_INFO's fixed fields and a name
// area of 256 UTF-16 units, in which the name from the load options is built
// first (at most 255 units and a NUL).
constexpr UINTN FILE_NAME_AREA_UNITS = 256;
constexpr UINTN FILE_RECORD_BYTES = sizeof(EFI_FILE_INFO) + FILE_NAME_AREA_UNITS * sizeof(CHAR16);
static_assert(FILE_RECORD_BYTES == 592, "EFI_FILE_INFO with its name area");

// Loads every file that `option` (UTF-16, `option_bytes` long, without a
// terminator) names in the loaded image's raw load options, from the volume
// the image came from, back to back into one EfiLoaderData page allocation
// below the soft limit, else below the hard limit. The option is found
// anywhere, case-sensitive; its file name runs to a NUL, a blank or a line
// feed, or to 255 units, with '/' taken as '\'.
//
// NULL outputs: EFI_INVALID_PARAMETER. On success *address is the buffer (0
// when no file was named or all were empty) and *size the total, and the
// buffer is the caller's. On failure the failing call's status after its
// error line (level 3), nothing left open or allocated, the outputs not
// written.
extern "C" EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
					      const CHAR16 *option, UINTN option_bytes,
					      UINT32 soft_limit, UINT32 hard_limit, UINTN *address,
					      UINTN *size);

// Called once with the loader's own copies of the load-options pointer and
// byte size before the search; leaves them as they are.
extern "C" void load_options_hook(const CHAR16 **load_options, UINT32 *load_options_size);
