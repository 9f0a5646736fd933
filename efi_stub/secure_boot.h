// Whether UEFI Secure Boot is in force, as far as the firmware tells.
#pragma once

#include "efi_stub/uefi.h"

enum secure_boot_state : UINT32 {
	SECURE_BOOT_UNKNOWN = 1,
	SECURE_BOOT_DISABLED = 2,
	SECURE_BOOT_ENABLED = 3,
};

extern "C" secure_boot_state query_secure_boot_state(void);
