#include "efi_stub/configuration_table.h"

#include "efi_stub/system_table.h"
#include "string_routines/string_routines.h"

void *find_configuration_table(const EFI_GUID *guid)
{
	EFI_CONFIGURATION_TABLE *tables = system_table->ConfigurationTable;
	for (UINTN i = 0; i < system_table->NumberOfTableEntries; i++) {
		if (memcmp(&tables[i].VendorGuid, guid, sizeof(EFI_GUID)) == 0)
			return tables[i].VendorTable;
	}
	return nullptr;
}
