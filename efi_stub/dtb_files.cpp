// Device-tree files from the load options. This build reads no files: every
// start is one whose options name none.
#include "efi_stub/dtb_files.h"

EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *, UINTN, UINT32,
				  UINT32, UINTN *address, UINTN *size)
{
	if (!address || !size)
		return EFI_INVALID_PARAMETER;
	*address = 0;
	*size = 0;
	return EFI_SUCCESS;
}
