// The firmware's configuration tables, looked up by GUID. The entry flow and
// the peripherals that read or replace a firmware table share this lookup.
#pragma once

#include "efi_stub/uefi.h"

// VendorTable of the first configuration-table entry, in table order, whose
// VendorGuid equals `guid` in all 16 bytes, or null. Only while boot
// services run.
extern "C" void *find_configuration_table(const EFI_GUID *guid);
