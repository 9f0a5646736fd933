// The initial RAM disk, from whatever offers Load File 2 on the initrd
// media device path (a vendor-media node with TARVO_EFI_INITRD_MEDIA_GUID).
#pragma once

#include "efi_stub/uefi.h"

// Loads the initrd into EfiLoaderData pages that end at or below `limit`,
// and prints "Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path"
// (level 6). `size` is the length that the transfer reports, cut to the
// pages; `allocated_size` the size the pages were taken for, by which they
// are given back (free_pages_span). Nothing offering the path, or
// EFI_NOT_FOUND from the protocol lookup or the page allocation, means no
// initrd: EFI_SUCCESS with all three outputs 0. Other failures of those
// calls are returned as they are; a protocol that will not report a size,
// or a failed transfer, gives EFI_LOAD_ERROR. On failure the outputs are
// untouched and nothing stays allocated.
extern "C" EFI_STATUS load_initrd_by_device_path(UINT32 *address, UINT32 *size,
						  UINT32 *allocated_size, UINT32 limit);
