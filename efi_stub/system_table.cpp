#include "efi_stub/system_table.h"

// In a file of its own, so that the text layer, which writes through the
// console of this table, links without the entry flow. It starts null, in the
// initialised data.
EFI_SYSTEM_TABLE *system_table = nullptr;

EFI_BOOT_SERVICES *firmware_boot_services(void) { return system_table->BootServices; }

void firmware_free_pool(VOID *block) { system_table->BootServices->FreePool(block); }
