// Secure Boot state, read from the firmware's variables while boot services
// still run. Only reads; nothing is allocated and nothing here is fatal.
#include "efi_stub/secure_boot.h"

#include "efi_stub/log.h"
#include "efi_stub/system_table.h"

namespace {

// Pointers to the texts rather than arrays, so that each text can lie
// beside the one routine that uses it.
constexpr const CHAR16 *secure_boot_name = u"SecureBoot";
constexpr const CHAR16 *setup_mode_name = u"SetupMode";
// A volatile 1 here says that signature checks are off for this boot.
constexpr const CHAR16 *mok_state_name = u"MokSBStateRT";

constexpr UINT8 SETUP_MODE_ACTIVE = 1;
constexpr UINT8 MOK_VALIDATION_OFF = 1;

// Every variable here is one byte; a longer one does not fit the buffer and
// its read fails with EFI_BUFFER_TOO_SMALL.
EFI_STATUS read_byte_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
			      UINT8 *value)
{
	UINTN size = sizeof(*value);
	return system_table->RuntimeServices->GetVariable(name, guid, attributes, &size, value);
}

} // namespace

secure_boot_state query_secure_boot_state(void)
{
	UINT8 secure_boot = 0;
	EFI_STATUS status =
		read_byte_variable(secure_boot_name, &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
	if (status == EFI_NOT_FOUND)
		return SECURE_BOOT_DISABLED;
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
		return SECURE_BOOT_UNKNOWN;
	}

	// A failed read leaves the byte 0: not in setup mode.
	UINT8 setup_mode = 0;
	read_byte_variable(setup_mode_name, &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
	if (secure_boot == 0 || setup_mode == SETUP_MODE_ACTIVE)
		return SECURE_BOOT_DISABLED;

	// Only a volatile variable counts: a non-volatile one may have been
	// left from an earlier boot.
	UINT32 attributes = 0;
	UINT8 mok_state = 0;
	status = read_byte_variable(mok_state_name, &MOK_VARIABLE_GUID, &attributes, &mok_state);
	if (!EFI_ERROR(status) && !(attributes & EFI_VARIABLE_NON_VOLATILE) &&
	    mok_state == MOK_VALIDATION_OFF)
		return SECURE_BOOT_DISABLED;

	log_message(LOG_INFO "UEFI Secure Boot is enabled.\n");
	return SECURE_BOOT_ENABLED;
}
