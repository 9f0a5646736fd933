// Memory map, exit from boot services and the runtime virtual map.
#include "efi_stub/memory_map.h"

#include "efi_stub/boot_options.h"
#include "efi_stub/entry.h"
#include "efi_stub/pci_bus_master.h"
#include "efi_stub/tree_cells.h"
#include "fdt/libfdt.h"
#include "string_routines/string_routines.h"

namespace {

// The first buffer is sized for 32 descriptors of the layout's own size; from
// the first GetMemoryMap on the firmware's descriptor size counts.
constexpr UINTN FIRST_MAP_DESCRIPTORS = 32;
constexpr UINTN ASSUMED_DESCRIPTOR_SIZE = 40;
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == ASSUMED_DESCRIPTOR_SIZE, "UEFI descriptor layout");

constexpr UINT64 RUNTIME_ALIGNMENT = 0x10000;
constexpr UINT64 RUNTIME_LARGE_ALIGNMENT = 0x200000;

bool is_runtime(const EFI_MEMORY_DESCRIPTOR *descriptor)
{
	return (descriptor->Attribute & EFI_MEMORY_RUNTIME) != 0;
}

// Next virtual address for one runtime region, packed upwards from *base.
UINT64 packed_virtual_start(const EFI_MEMORY_DESCRIPTOR *descriptor, UINT64 *base)
{
	UINT64 offset = descriptor->PhysicalStart & (RUNTIME_ALIGNMENT - 1);
	UINT64 size = descriptor->NumberOfPages * EFI_PAGE_SIZE + offset;
	UINT64 alignment = RUNTIME_ALIGNMENT;
	if ((descriptor->PhysicalStart & (RUNTIME_LARGE_ALIGNMENT - 1)) == 0 &&
	    size >= RUNTIME_LARGE_ALIGNMENT)
		alignment = RUNTIME_LARGE_ALIGNMENT;
	*base = (*base + alignment - 1) & ~(alignment - 1);
	UINT64 virtual_start = *base + offset;
	*base += size;
	return virtual_start;
}

// A map that no walk may step through: descriptors smaller than the layout
// would have every walk read past each one (and the VirtualStart writes land
// in the next), and a map larger than the room offered has run past the
// buffer already.
bool unwalkable_map(UINTN map_size, UINTN buffer_size, UINTN desc_size)
{
	return desc_size < sizeof(EFI_MEMORY_DESCRIPTOR) || map_size > buffer_size;
}

} // namespace

EFI_STATUS fetch_memory_map(memory_map_request *request)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	UINTN *map_size = request->map_size;
	UINTN *desc_size = request->desc_size;

	*desc_size = ASSUMED_DESCRIPTOR_SIZE;
	*map_size = FIRST_MAP_DESCRIPTORS * *desc_size;
	*request->buffer_size = *map_size;

	for (;;) {
		EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
		EFI_STATUS status = boot->AllocatePool(EfiLoaderData, *map_size,
						       reinterpret_cast<VOID **>(&buffer));
		if (EFI_ERROR(status))
			return status;

		UINTN key = 0;
		UINT32 version = 0;
		*desc_size = 0;
		status = boot->GetMemoryMap(map_size, buffer, &key, desc_size, &version);

		if (status != EFI_BUFFER_TOO_SMALL) {
			// Such a map cannot be walked, and gives no measure of the
			// room left: refuse it rather than divide by 0, grow by
			// nothing for ever or hand it on.
			if (unwalkable_map(*map_size, *request->buffer_size, *desc_size)) {
				boot->FreePool(buffer);
				return EFI_ERROR(status) ? status : EFI_LOAD_ERROR;
			}
			UINT32 slack = static_cast<UINT32>(*request->buffer_size - *map_size) /
				       static_cast<UINT32>(*desc_size);
			if (slack >= MEMORY_MAP_SPARE_DESCRIPTORS) {
				if (EFI_ERROR(status)) {
					boot->FreePool(buffer);
					return status;
				}
				if (request->map_key)
					*request->map_key = key;
				if (request->desc_version)
					*request->desc_version = version;
				*request->map = buffer;
				return EFI_SUCCESS;
			}
		}

		// Too little room, or an error with too little room: grow by the
		// spare descriptors and try again.
		boot->FreePool(buffer);
		*map_size += MEMORY_MAP_SPARE_DESCRIPTORS * *desc_size;
		*request->buffer_size = *map_size;
	}
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, memory_map_request *request, void *context,
			       memory_map_callback callback)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();

	if (pci_dma_disable_at_exit)
		stop_pci_bus_mastering();

	EFI_STATUS status = fetch_memory_map(request);
	if (EFI_ERROR(status))
		return status;

	status = callback(request, context);
	if (EFI_ERROR(status)) {
		boot->FreePool(*request->map);
		return status;
	}

	status = boot->ExitBootServices(image_handle, *request->map_key);
	if (status != EFI_INVALID_PARAMETER)
		return status;

	// The map key went stale between the fetch and the exit. Refetch into
	// the same buffer, without allocating, and try once more. From here on
	// a failure leaves the buffer allocated: boot services may be half gone.
	*request->map_size = *request->buffer_size;
	status = boot->GetMemoryMap(request->map_size, *request->map, request->map_key,
				    request->desc_size, request->desc_version);
	if (EFI_ERROR(status))
		return status;
	if (unwalkable_map(*request->map_size, *request->buffer_size, *request->desc_size))
		return EFI_LOAD_ERROR;

	status = callback(request, context);
	if (EFI_ERROR(status))
		return status;

	return boot->ExitBootServices(image_handle, *request->map_key);
}

EFI_STATUS assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR *map, UINT32 map_size,
					    UINT32 desc_size, EFI_MEMORY_DESCRIPTOR *virtual_map,
					    UINT32 capacity, UINT32 *runtime_count)
{
	*runtime_count = 0;
	if (desc_size == 0)
		return EFI_INVALID_PARAMETER;

	UINT64 base = runtime_mapping_base;
	UINT32 written = 0;

	for (UINT32 offset = 0; offset < map_size; offset += desc_size) {
		EFI_MEMORY_DESCRIPTOR *descriptor = descriptor_at(map, offset);
		if (!is_runtime(descriptor))
			continue;

		descriptor->VirtualStart = descriptor->PhysicalStart;
		if (virtual_map_disabled)
			continue;
		if (!runtime_identity_mapping)
			descriptor->VirtualStart = packed_virtual_start(descriptor, &base);

		// The runtime descriptors of the exit-time map must all reach
		// SetVirtualAddressMap; a map that does not hold them all fails
		// the exit rather than hand the firmware a partial one.
		if (capacity - written < desc_size)
			return EFI_BUFFER_TOO_SMALL;
		memcpy(descriptor_at(virtual_map, written), descriptor, desc_size);
		written += desc_size;
		*runtime_count += 1;
	}
	return EFI_SUCCESS;
}

EFI_STATUS on_final_memory_map(memory_map_request *request, void *context)
{
	exit_context *exit = static_cast<exit_context *>(context);

	EFI_STATUS status = assign_runtime_virtual_addresses(
		*request->map, *request->map_size, *request->desc_size, exit->virtual_map,
		exit->virtual_map_capacity, exit->runtime_count);
	if (EFI_ERROR(status))
		return status;

	int chosen = fdt_path_offset(exit->tree, "/chosen");
	if (chosen < 0)
		return EFI_LOAD_ERROR;

	UINT8 map_start[8];
	store_be64(map_start, reinterpret_cast<UINTN>(*request->map));
	UINT8 map_size[4], desc_size[4], desc_version[4];
	store_be32(map_size, *request->map_size);
	store_be32(desc_size, *request->desc_size);
	store_be32(desc_version, *request->desc_version);

	if (fdt_setprop_inplace(exit->tree, chosen, "tarvo,uefi-mmap-start", map_start,
				sizeof(map_start)) != 0 ||
	    fdt_setprop_inplace(exit->tree, chosen, "tarvo,uefi-mmap-size", map_size,
				sizeof(map_size)) != 0 ||
	    fdt_setprop_inplace(exit->tree, chosen, "tarvo,uefi-mmap-desc-size", desc_size,
				sizeof(desc_size)) != 0 ||
	    fdt_setprop_inplace(exit->tree, chosen, "tarvo,uefi-mmap-desc-ver", desc_version,
				sizeof(desc_version)) != 0)
		return EFI_LOAD_ERROR;
	return EFI_SUCCESS;
}
