// Initrd from the Load File 2 device path. The protocol writes the initrd
// straight into its final pages; nothing is copied afterwards.
#include "efi_stub/initrd.h"

#include "efi_stub/log.h"
#include "efi_stub/placement.h"
#include "efi_stub/system_table.h"

namespace {

struct initrd_device_path {
	VENDOR_MEDIA_DEVICE_PATH vendor;
	EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_device_path) == 24, "vendor node and end node, packed");
static_assert(offsetof(initrd_device_path, end) == 20, "end node right after the vendor node");

const initrd_device_path initrd_media_path = {
	{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_MEDIA_DEVICE_PATH), 0}},
	 TARVO_EFI_INITRD_MEDIA_GUID},
	{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// The status rule of the look-ups and the allocation: EFI_NOT_FOUND is no
// initrd, anything else is the caller's to see.
EFI_STATUS no_initrd_or_failure(EFI_STATUS status, UINT32 *address, UINT32 *size,
				UINT32 *allocated_size)
{
	if (status != EFI_NOT_FOUND)
		return status;
	*address = 0;
	*size = 0;
	*allocated_size = 0;
	return EFI_SUCCESS;
}

} // namespace

EFI_STATUS load_initrd_by_device_path(UINT32 *address, UINT32 *size, UINT32 *allocated_size,
				      UINT32 limit)
{
	if (!address || !size || !allocated_size)
		return EFI_INVALID_PARAMETER;
	EFI_BOOT_SERVICES *boot = firmware_boot_services();

	// The firmware only moves the pointer past the nodes it matched; the
	// path itself stays read-only.
	EFI_DEVICE_PATH_PROTOCOL *path =
		const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_path.vendor.Header);
	EFI_HANDLE handle = nullptr;
	EFI_STATUS status = boot->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
	if (EFI_ERROR(status))
		return no_initrd_or_failure(status, address, size, allocated_size);

	EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
	status = boot->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
				      reinterpret_cast<VOID **>(&load_file));
	if (EFI_ERROR(status))
		return no_initrd_or_failure(status, address, size, allocated_size);

	// Asked with no buffer, the protocol answers with the initrd's size.
	UINTN initrd_size = 0;
	status = load_file->LoadFile(load_file, path, FALSE, &initrd_size, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL)
		return EFI_LOAD_ERROR;

	UINT32 pages_address = 0;
	status = alloc_pages_below(initrd_size, &pages_address, limit);
	if (EFI_ERROR(status))
		return no_initrd_or_failure(status, address, size, allocated_size);

	// The pages are given back at the size they were taken for, whatever
	// the transfer left in its size argument; the kernel is told of no
	// byte beyond them.
	const UINT32 pages_size = initrd_size;
	status = load_file->LoadFile(load_file, path, FALSE, &initrd_size,
				     reinterpret_cast<VOID *>(static_cast<UINTN>(pages_address)));
	if (EFI_ERROR(status)) {
		free_pages_span(pages_size, pages_address);
		return EFI_LOAD_ERROR;
	}

	*address = pages_address;
	*size = initrd_size < pages_size ? initrd_size : pages_size;
	*allocated_size = pages_size;
	log_message(LOG_INFO "Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path\n");
	return EFI_SUCCESS;
}
