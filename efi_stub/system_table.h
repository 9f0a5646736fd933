// The EFI system table that the firmware handed to the entry point. Every
// UEFI call of the EFI stub goes through it; null until the entry stores it.
#pragma once

#include "efi_stub/uefi.h"

extern EFI_SYSTEM_TABLE *system_table;
