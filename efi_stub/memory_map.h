// The UEFI memory map: fetching it with room to spare, leaving boot services
// with one retry, and the exit-time callback that gives runtime regions their
// virtual addresses and writes the map's description into the hand-over tree.
#pragma once

#include "efi_stub/uefi.h"

// Descriptors of free room that every fetched map buffer keeps.
constexpr UINTN MEMORY_MAP_SPARE_DESCRIPTORS = 8;

// References to the caller's variables that fetch_memory_map writes through.
// desc_version and map_key may be null (not written then); the rest may not.
struct memory_map_request {
	EFI_MEMORY_DESCRIPTOR **map;
	UINTN *map_size;
	UINTN *desc_size;
	UINT32 *desc_version;
	UINTN *map_key;
	UINTN *buffer_size;
};

// What build_handover_tree_and_exit hands to on_final_memory_map through
// leave_boot_services. virtual_map_capacity is the size in bytes of the
// buffer behind virtual_map.
struct exit_context {
	EFI_MEMORY_DESCRIPTOR *virtual_map;
	UINT32 *runtime_count;
	void *tree;
	UINTN virtual_map_capacity;
};

typedef EFI_STATUS (*memory_map_callback)(memory_map_request *request, void *context);

// Fetches the current map into a new EfiLoaderData pool buffer with at least
// MEMORY_MAP_SPARE_DESCRIPTORS descriptors of room. On success the caller
// owns the buffer; on failure nothing stays allocated. A firmware that
// reports a descriptor size below sizeof(EFI_MEMORY_DESCRIPTOR), or a map
// larger than the buffer it was offered, gets no map: the call fails (with
// EFI_LOAD_ERROR when it answered EFI_SUCCESS).
extern "C" EFI_STATUS fetch_memory_map(memory_map_request *request);

// Fetches the final map, runs callback(request, context), and exits boot
// services; one retry with the same buffer when the map key went stale
// (a refetched map that fetch_memory_map would refuse fails the retry with
// EFI_LOAD_ERROR). Needs all six fields of the request.
extern "C" EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, memory_map_request *request,
					   void *context, memory_map_callback callback);

// The exit callback: assigns runtime virtual addresses and fills the four
// memory-map properties of /chosen in place. Allocates nothing and calls no
// boot service. context is an exit_context.
extern "C" EFI_STATUS on_final_memory_map(memory_map_request *request, void *context);

// Gives every runtime descriptor of the map its virtual address and copies it
// to virtual_map (unless virtual mapping is disabled). Fails with
// EFI_BUFFER_TOO_SMALL, after writing what fits, when the runtime descriptors
// need more than capacity bytes, and with EFI_INVALID_PARAMETER for a
// descriptor size of 0.
extern "C" EFI_STATUS assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR *map, UINT32 map_size,
							UINT32 desc_size,
							EFI_MEMORY_DESCRIPTOR *virtual_map,
							UINT32 capacity, UINT32 *runtime_count);

// The descriptor at byte offset `offset` of a map, stepped by the firmware's
// descriptor size.
static inline EFI_MEMORY_DESCRIPTOR *descriptor_at(EFI_MEMORY_DESCRIPTOR *map, UINTN offset)
{
	return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + offset);
}
