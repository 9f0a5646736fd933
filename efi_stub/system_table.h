// The EFI system table that the firmware handed to the entry point. Every
// UEFI call of the EFI stub goes through it; null until the entry stores it.
#pragma once

#include "efi_stub/uefi.h"

extern EFI_SYSTEM_TABLE *system_table;

// system_table->BootServices, out of line: one call where each caller would
// otherwise reach the table through its own copy of the offset and loads.
extern "C" EFI_BOOT_SERVICES *firmware_boot_services(void);

// FreePool(block) through the boot services, likewise out of line. FreePool
// fails only for a block it never gave out, so no caller looks at its
// status and none comes back.
extern "C" void firmware_free_pool(VOID *block);
