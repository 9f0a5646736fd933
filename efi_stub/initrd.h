// The initial RAM disk, from whatever offers Load File 2 on the initrd
// media device path.
#pragma once

#include "efi_stub/uefi.h"

// Loads the initrd into pages ending at or below `limit`. No initrd is a
// success with address and size 0.
extern "C" EFI_STATUS load_initrd_by_device_path(UINT32 *address, UINT32 *size, UINT32 limit);
