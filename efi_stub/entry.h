// The EFI stub's entry point and start-up flow, and the globals that every
// part of the stub reaches the firmware and the runtime-mapping policy
// through.
#pragma once

#include "efi_stub/system_table.h"
#include "efi_stub/uefi.h"

// First virtual address for the packed runtime regions (may be randomised).
extern UINT64 runtime_mapping_base;

// Non-zero: runtime regions keep virtual = physical addresses.
extern UINT8 runtime_identity_mapping;

// The empty memory-reservation record left for the kernel under
// MEMORY_RESERVE_TABLE_GUID.
struct memory_reserve_table {
	UINT32 size;
	UINT32 count;
	UINT64 next;
};
static_assert(sizeof(memory_reserve_table) == 16, "read by the kernel");

// The PE/COFF entry point. Returns an EFI_STATUS only on failure; on success
// it leaves boot services and hands over to the boot core.
extern "C" EFI_STATUS EFIAPI uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table);

// The boot core's entry for the UEFI path: unpacks the kernel at
// image_address and enters it with the hand-over tree. Never returns.
extern "C" [[noreturn]] void entry_from_efi_stub(UINT32 image_address, void *tree, UINT32 tree_size);
