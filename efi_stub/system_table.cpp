#include "efi_stub/system_table.h"

// Weak, so that the entry flow may define the pointer beside its own state
// while programs that link only the text layer still get it. Either way it
// starts null, in the initialised data.
__attribute__((weak)) EFI_SYSTEM_TABLE *system_table = nullptr;
