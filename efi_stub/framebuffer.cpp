// The framebuffer record's life cycle: created zero-filled and installed,
// or removed and freed again.
#include "efi_stub/framebuffer.h"

#include "efi_stub/entry.h"
#include "string_routines/string_routines.h"

framebuffer_info *create_framebuffer_info_table(void)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	framebuffer_info *record = nullptr;
	if (EFI_ERROR(boot->AllocatePool(EfiRuntimeServicesData, sizeof(*record),
					 reinterpret_cast<VOID **>(&record))))
		return nullptr;
	memset(record, 0, sizeof(*record));
	if (EFI_ERROR(boot->InstallConfigurationTable(
		    &FRAMEBUFFER_INFO_TABLE_GUID, record))) {
		firmware_free_pool(record);
		return nullptr;
	}
	return record;
}

void destroy_framebuffer_info_table(framebuffer_info *record)
{
	if (!record)
		return;
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	// The removal's status is not looked at: an entry that was never
	// installed, or is already gone, leaves nothing to undo, and the record
	// is freed either way.
	boot->InstallConfigurationTable(&FRAMEBUFFER_INFO_TABLE_GUID, nullptr);
	firmware_free_pool(record);
}
