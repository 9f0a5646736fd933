// Where the kernel runs under UEFI, and the page helpers that the rest of the
// EFI stub allocates with. Every allocation here is EfiLoaderData; every
// address handed back fits in 32 bits.
#pragma once

#include "efi_stub/uefi.h"

// The unpacked kernel is entered this far above its 2 MiB aligned base.
constexpr UINT32 KERNEL_OFFSET_IN_RAM = 0x8000;

// Takes 34 MiB of free memory, settles the kernel's base on a 2 MiB boundary,
// keeps the 32 MiB reservation that starts 0x3000 above it and gives the rest
// back. Writes the image address (base + KERNEL_OFFSET_IN_RAM), the
// reservation's start and its size. On failure nothing stays allocated.
extern "C" EFI_STATUS place_kernel_image(UINT32 *image_address, UINT32 *reserve_addr,
					  UINT32 *reserve_size);

// First fit, in the firmware's map order, of `size` bytes of conventional
// memory at or above `minimum`, aligned to `alignment` (a power of two,
// raised to 4096). Memory at or above 4 GiB is never used: a region that
// crosses that line is considered only up to it. Writes the address only on
// success; EFI_NOT_FOUND when nothing fits.
extern "C" EFI_STATUS alloc_pages_above(UINT32 size, UINT32 alignment, UINT32 *address,
					 UINT32 minimum);

// Pages for `size` bytes ending at or below `maximum`. Writes the address
// only on success; the firmware's status otherwise.
extern "C" EFI_STATUS alloc_pages_below(UINT32 size, UINT32 *address, UINT32 maximum);

// Gives back the pages that cover [address, address + size); nothing for a
// size of 0.
extern "C" void free_pages_span(UINT32 size, UINT32 address);
