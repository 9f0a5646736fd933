// Whether UEFI Secure Boot is in force, as far as the firmware tells.
#pragma once

#include "efi_stub/uefi.h"

enum secure_boot_state : UINT32 {
	// Reading "SecureBoot" failed with something other than EFI_NOT_FOUND.
	SECURE_BOOT_UNKNOWN = 1,
	SECURE_BOOT_DISABLED = 2,
	SECURE_BOOT_ENABLED = 3,
};

// Reads "SecureBoot", "SetupMode" and, when those say Secure Boot is on,
// "MokSBStateRT". Disabled when "SecureBoot" is missing or 0, when the
// platform is in setup mode, or when a volatile "MokSBStateRT" is 1;
// prints "UEFI Secure Boot is enabled." (level 6) for the enabled state and
// an error line (level 3) for the unknown one.
extern "C" secure_boot_state query_secure_boot_state(void);
