// Hand-over device tree and the exit from boot services.
#include "efi_stub/handover_tree.h"

#include "efi_stub/boot_options.h"
#include "efi_stub/configuration_table.h"
#include "efi_stub/log.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/placement.h"
#include "efi_stub/system_table.h"
#include "efi_stub/tree_cells.h"
#include "fdt/libfdt.h"
#include "string_routines/string_routines.h"

namespace {

constexpr UINT32 ROOT_CELLS = 2;

// The four memory-map properties hold all-ones until the exit writes them
// in place; their lengths are final from the start.
constexpr UINT8 PLACEHOLDER_BYTE = 0xFF;
constexpr int MMAP_START_LENGTH = 8;
constexpr int MMAP_WORD_LENGTH = 4;

int set_u64_property(void *tree, int node, const char *name, UINT64 value)
{
	UINT8 cells[8];
	store_be64(cells, value);
	return fdt_setprop(tree, node, name, cells, sizeof(cells));
}

int set_placeholder(void *tree, int node, const char *name, int length)
{
	UINT8 bytes[MMAP_START_LENGTH];
	memset(bytes, PLACEHOLDER_BYTE, sizeof(bytes));
	return fdt_setprop(tree, node, name, bytes, length);
}

// Fills the new tree from the source, or with an empty root. Prints the
// specific message of a bad source; false means a construction failure.
bool copy_source_tree(void *tree, const void *source, UINT32 source_size)
{
	if (source) {
		if (fdt_check_header(source) != 0) {
			log_message(LOG_ERR "ERROR: Device Tree header not valid!\n");
			return false;
		}
		if (source_size != 0 && source_size < tree_total_size(source)) {
			log_message(LOG_ERR "ERROR: Truncated device tree! foo!\n");
			return false;
		}
		return fdt_open_into(source, tree, HANDOVER_TREE_SIZE) == 0;
	}

	if (fdt_create_empty_tree(tree, HANDOVER_TREE_SIZE) != 0)
		return false;
	UINT8 cells[4];
	store_be32(cells, ROOT_CELLS);
	int root = fdt_path_offset(tree, "/");
	fdt_setprop(tree, root, "#address-cells", cells, sizeof(cells));
	fdt_setprop(tree, root, "#size-cells", cells, sizeof(cells));
	return true;
}

void delete_memory_reservations(void *tree)
{
	for (int index = fdt_num_mem_rsv(tree) - 1; index >= 0; index--)
		fdt_del_mem_rsv(tree, index);
}

// Writes the /chosen properties, in their order; false on the first refusal.
bool write_chosen(void *tree, const char *command_line, UINT64 initrd_start, UINT64 initrd_size)
{
	int root = fdt_path_offset(tree, "/");
	int chosen = fdt_subnode_offset(tree, root, "chosen");
	if (chosen < 0)
		chosen = fdt_add_subnode(tree, root, "chosen");
	if (chosen < 0)
		return false;

	if (command_line && command_line[0] != '\0' &&
	    fdt_setprop(tree, chosen, "bootargs", command_line,
			static_cast<int>(strlen(command_line) + 1)) != 0)
		return false;
	if (initrd_size != 0 &&
	    (set_u64_property(tree, chosen, "tarvo,initrd-start", initrd_start) != 0 ||
	     set_u64_property(tree, chosen, "tarvo,initrd-end", initrd_start + initrd_size) != 0))
		return false;
	return set_u64_property(tree, chosen, "tarvo,uefi-system-table",
				reinterpret_cast<UINTN>(system_table)) == 0 &&
	       set_placeholder(tree, chosen, "tarvo,uefi-mmap-start", MMAP_START_LENGTH) == 0 &&
	       set_placeholder(tree, chosen, "tarvo,uefi-mmap-size", MMAP_WORD_LENGTH) == 0 &&
	       set_placeholder(tree, chosen, "tarvo,uefi-mmap-desc-size", MMAP_WORD_LENGTH) == 0 &&
	       set_placeholder(tree, chosen, "tarvo,uefi-mmap-desc-ver", MMAP_WORD_LENGTH) == 0;
}

// After a refused switch to virtual addresses the runtime regions have none.
void clear_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN desc_size)
{
	for (UINTN offset = 0; offset < map_size; offset += desc_size) {
		EFI_MEMORY_DESCRIPTOR *descriptor = descriptor_at(map, offset);
		if (descriptor->Attribute & EFI_MEMORY_RUNTIME)
			descriptor->VirtualStart = 0;
	}
}

} // namespace

UINT32 tree_total_size(const void *tree)
{
	// totalsize: the second word of the header.
	return load_be32(static_cast<const UINT8 *>(tree) + 4);
}

const void *tree_from_config_table(UINT32 *size)
{
	const void *tree = find_configuration_table(&EFI_DTB_TABLE_GUID);
	if (!tree)
		return nullptr;
	if (fdt_check_header(tree) != 0) {
		log_message(LOG_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
		return nullptr;
	}
	*size = tree_total_size(tree);
	return tree;
}

EFI_STATUS build_handover_tree_and_exit(EFI_HANDLE image_handle, void **new_tree, UINT64 initrd_start,
					UINT64 initrd_size, const char *command_line,
					const void *source_tree, UINT32 source_size)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	EFI_MEMORY_DESCRIPTOR *virtual_map = nullptr;
	EFI_MEMORY_DESCRIPTOR *exit_map = nullptr;
	UINTN map_size = 0, desc_size = 0, map_key = 0, buffer_size = 0;
	UINT32 desc_version = 0;
	UINT32 runtime_count = 0;
	memory_map_request request = {&virtual_map, &map_size,    &desc_size,
				      &desc_version, &map_key, &buffer_size};

	// The first map only provides a buffer large enough for the runtime
	// descriptors of the exit-time map: it becomes virtual_map.
	EFI_STATUS status = fetch_memory_map(&request);
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Unable to retrieve UEFI memory map.\n");
		return status;
	}
	UINTN virtual_map_capacity = buffer_size;

	log_message(LOG_INFO "Exiting boot services...\n");

	request.map = &exit_map;

	UINT32 tree_address = 0;
	if (EFI_ERROR(alloc_pages_below(HANDOVER_TREE_SIZE, &tree_address, 0xFFFFFFFF))) {
		log_message(LOG_ERR "ERROR: Unable to allocate memory for new device tree.\n");
		boot->FreePool(virtual_map);
		return EFI_LOAD_ERROR;
	}
	void *tree = reinterpret_cast<void *>(static_cast<UINTN>(tree_address));
	*new_tree = tree;

	bool built = copy_source_tree(tree, source_tree, source_size);
	if (built) {
		delete_memory_reservations(tree);
		built = write_chosen(tree, command_line, initrd_start, initrd_size);
	}
	if (!built) {
		log_message(LOG_ERR "ERROR: Unable to construct new device tree.\n");
		free_pages_span(HANDOVER_TREE_SIZE, tree_address);
		boot->FreePool(virtual_map);
		return EFI_LOAD_ERROR;
	}
	fdt_pack(tree);

	exit_context context = {virtual_map, &runtime_count, tree, virtual_map_capacity};
	status = leave_boot_services(image_handle, &request, &context, on_final_memory_map);
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Exit boot services failed.\n");
		free_pages_span(HANDOVER_TREE_SIZE, tree_address);
		boot->FreePool(virtual_map);
		return EFI_LOAD_ERROR;
	}

	// Boot services are gone: the only firmware call left is the runtime
	// service below, and nothing is printed any more.
	if (virtual_map_disabled)
		return EFI_SUCCESS;

	status = system_table->RuntimeServices->SetVirtualAddressMap(
		runtime_count * desc_size, desc_size, desc_version, virtual_map);
	if (EFI_ERROR(status))
		clear_runtime_virtual_addresses(exit_map, map_size, desc_size);
	return EFI_SUCCESS;
}
