// Secure Boot state. This build reads no firmware variables, so the state
// is never known to be off, and no device-tree files are read.
#include "efi_stub/secure_boot.h"

secure_boot_state query_secure_boot_state(void)
{
	return SECURE_BOOT_UNKNOWN;
}
