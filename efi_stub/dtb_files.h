// Files named in the load options (the device-tree files of "dtb="), loaded
// one after the other into one page allocation.
#pragma once

#include "efi_stub/uefi.h"

// Loads every file that the option names, below the limits. On success
// *address is the buffer (0 when no file was named or all were empty) and
// *size the total; on failure the outputs are not written.
extern "C" EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
					      const CHAR16 *option, UINTN option_bytes,
					      UINT32 soft_limit, UINT32 hard_limit, UINTN *address,
					      UINTN *size);
