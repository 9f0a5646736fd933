// Initrd loading. This build looks for no initrd device path: every start
// is one where nothing offers an initrd.
#include "efi_stub/initrd.h"

EFI_STATUS load_initrd_by_device_path(UINT32 *address, UINT32 *size, UINT32)
{
	if (!address || !size)
		return EFI_INVALID_PARAMETER;
	*address = 0;
	*size = 0;
	return EFI_SUCCESS;
}
