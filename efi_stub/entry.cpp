// The EFI entry point and start-up flow.
#include "efi_stub/entry.h"

#include "efi_stub/boot_options.h"
#include "efi_stub/command_line.h"
#include "efi_stub/configuration_table.h"
#include "efi_stub/dtb_files.h"
#include "efi_stub/framebuffer.h"
#include "efi_stub/handover_tree.h"
#include "efi_stub/initrd.h"
#include "efi_stub/log.h"
#include "efi_stub/placement.h"
#include "efi_stub/processor_state.h"
#include "efi_stub/random_seed.h"
#include "efi_stub/secure_boot.h"
#include "efi_stub/tpm_event_log.h"
#include "string_routines/string_routines.h"

UINT64 runtime_mapping_base = 0x20000000;
UINT8 runtime_identity_mapping = 0;

namespace {

// The runtime base is drawn from 0x20000000 up to below 0x9F000000.
constexpr UINT64 RUNTIME_BASE_DEFAULT = 0x20000000;
constexpr UINT64 RUNTIME_BASE_SPAN_FACTOR = 0x3F8;
constexpr unsigned RUNTIME_BASE_SHIFT = 11;

// The initrd is kept below 512 MiB above the 4 MiB boundary under the image.
constexpr UINT32 INITRD_WINDOW_ALIGNMENT = 0x400000;
constexpr UINT32 INITRD_WINDOW_SIZE = 0x20000000;

// The option that names device-tree files, as it stands in the load options.
const CHAR16 dtb_option[] = {'d', 't', 'b', '=', 0};
constexpr UINTN DTB_OPTION_BYTES = 4 * sizeof(CHAR16);
constexpr UINT32 NO_ADDRESS_LIMIT = 0xFFFFFFFF;

// Highest address for the initrd's pages. An image in the top 512 MiB would
// push the window past 4 GiB; a wrapped 32-bit sum would put the limit below
// the kernel instead, so the window ends at the top of the address space.
UINT32 initrd_address_limit(UINT32 image_address)
{
	UINT64 limit = static_cast<UINT64>(image_address & ~(INITRD_WINDOW_ALIGNMENT - 1)) +
		       INITRD_WINDOW_SIZE;
	return limit > NO_ADDRESS_LIMIT ? NO_ADDRESS_LIMIT : static_cast<UINT32>(limit);
}

// Where a device tree came from: only files that the stub loaded are its own
// to free.
enum class tree_source { none, files, firmware };

// What the start-up flow holds, released in the order of the ladder below.
struct start_up_state {
	char *command_line;
	framebuffer_info *framebuffer;
	UINT32 image_address;
	UINT32 reserve_addr;
	UINT32 reserve_size;
	const void *source_tree;
	UINT32 source_size;
	tree_source source_kind;
	UINT32 initrd_address;
	UINT32 initrd_size;      // as the kernel is told
	UINT32 initrd_allocated; // as the pages were taken
};

// The rungs of the release ladder: a failure enters at its rung and runs
// every later one.
enum class release_from { initrd = 1, source_tree, kernel_reservation, framebuffer, command_line };

EFI_STATUS release(const start_up_state &state, release_from rung, EFI_STATUS status)
{
	if (rung <= release_from::initrd)
		free_pages_span(state.initrd_allocated, state.initrd_address);
	if (rung <= release_from::source_tree && state.source_kind == tree_source::files)
		free_pages_span(state.source_size,
				static_cast<UINT32>(reinterpret_cast<UINTN>(state.source_tree)));
	if (rung <= release_from::kernel_reservation)
		free_pages_span(state.reserve_size, state.reserve_addr);
	if (rung <= release_from::framebuffer)
		destroy_framebuffer_info_table(state.framebuffer);
	firmware_free_pool(state.command_line);
	return status;
}

// A framebuffer record only when a graphics output exists and can be
// set up; nothing here stops the start-up.
framebuffer_info *set_up_graphics(void)
{
	UINTN size = 0;
	EFI_STATUS status = firmware_boot_services()->LocateHandle(
		ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
		nullptr);
	if (status != EFI_BUFFER_TOO_SMALL)
		return nullptr;
	framebuffer_info *record = create_framebuffer_info_table();
	if (!record)
		return nullptr;
	if (EFI_ERROR(setup_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size))) {
		destroy_framebuffer_info_table(record);
		return nullptr;
	}
	return record;
}

// The tree to start from. Files named with "dtb=" are read
// only while Secure Boot is known to be off; only a failure to load them is
// fatal.
EFI_STATUS choose_tree_source(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *command_line,
			      start_up_state *state)
{
	if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
		UINTN address = 0, size = 0;
		EFI_STATUS status = load_files_from_option(loaded_image, dtb_option, DTB_OPTION_BYTES,
							   NO_ADDRESS_LIMIT, NO_ADDRESS_LIMIT,
							   &address, &size);
		if (EFI_ERROR(status)) {
			log_message(LOG_ERR "ERROR: Failed to load device tree!\n");
			return status;
		}
		if (address != 0) {
			state->source_tree = reinterpret_cast<const void *>(address);
			state->source_size = static_cast<UINT32>(size);
			state->source_kind = tree_source::files;
		}
	} else if (strstr(command_line, "dtb=")) {
		log_message(LOG_ERR "ERROR: Ignoring DTB from command line.\n");
	}

	if (state->source_kind == tree_source::files) {
		log_message(LOG_INFO "Using DTB from command line\n");
		return EFI_SUCCESS;
	}
	UINT32 size = 0;
	const void *firmware_tree = tree_from_config_table(&size);
	if (firmware_tree) {
		state->source_tree = firmware_tree;
		state->source_size = size;
		state->source_kind = tree_source::firmware;
		log_message(LOG_INFO "Using DTB from configuration table\n");
	} else {
		log_message(LOG_INFO "Generating empty DTB\n");
	}
	return EFI_SUCCESS;
}

// What the firmware's properties tables allow for the runtime map.
void apply_runtime_mapping_policy(void)
{
	// Non-executable PE data: the runtime regions cannot be moved apart
	// and keep their physical addresses.
	const EFI_PROPERTIES_TABLE *properties = static_cast<const EFI_PROPERTIES_TABLE *>(
		find_configuration_table(&EFI_PROPERTIES_TABLE_GUID));
	runtime_identity_mapping =
		properties && (properties->MemoryProtectionAttribute &
			       EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA)
			? 1
			: 0;

	const EFI_RT_PROPERTIES_TABLE *rt_properties = static_cast<const EFI_RT_PROPERTIES_TABLE *>(
		find_configuration_table(&EFI_RT_PROPERTIES_TABLE_GUID));
	UINT32 supported = rt_properties
				   ? rt_properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL
				   : EFI_RT_SUPPORTED_ALL;
	if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
		virtual_map_disabled = 1;
}

// A random runtime base, when address randomisation is wanted and
// the regions may move at all.
void randomise_runtime_base(void)
{
	if (kaslr_disabled || runtime_identity_mapping)
		return;
	UINT8 bytes[4];
	if (EFI_ERROR(read_random_bytes(sizeof(bytes), bytes)))
		return;
	UINT32 random = static_cast<UINT32>(bytes[0]) | (static_cast<UINT32>(bytes[1]) << 8) |
			(static_cast<UINT32>(bytes[2]) << 16) | (static_cast<UINT32>(bytes[3]) << 24);
	runtime_mapping_base =
		RUNTIME_BASE_DEFAULT + ((random * RUNTIME_BASE_SPAN_FACTOR) >> RUNTIME_BASE_SHIFT);
}

// The empty memory-reservation record; its failures are not fatal.
void install_memory_reserve_table(void)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	memory_reserve_table *record = nullptr;
	if (EFI_ERROR(boot->AllocatePool(EfiLoaderData, sizeof(*record),
					 reinterpret_cast<VOID **>(&record)))) {
		log_message(LOG_ERR "ERROR: Failed to allocate memreserve entry!\n");
		return;
	}
	memset(record, 0, sizeof(*record));
	if (EFI_ERROR(boot->InstallConfigurationTable(
		    &MEMORY_RESERVE_TABLE_GUID, record))) {
		log_message(LOG_ERR "ERROR: Failed to install memreserve config table!\n");
		boot->FreePool(record);
	}
}

} // namespace

EFI_STATUS EFIAPI uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table)
{
	// Nothing may be printed or allocated before the table is known good.
	system_table = table;
	if (table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
		return EFI_INVALID_PARAMETER;
	EFI_BOOT_SERVICES *boot = table->BootServices;

	// The processor check prints and releases for itself.
	EFI_STATUS status = check_processor_at_entry();
	if (EFI_ERROR(status))
		return status;

	EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
	status = boot->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
				      reinterpret_cast<VOID **>(&loaded_image));
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Failed to get loaded image protocol\n");
		return status;
	}

	start_up_state state = {};
	UINT32 command_line_size = 0;
	state.command_line = command_line_from_load_options(loaded_image, &command_line_size);
	if (!state.command_line) {
		log_message(LOG_ERR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
		return EFI_OUT_OF_RESOURCES;
	}

	// The options come first, so that "quiet" hides the banner.
	status = parse_boot_options(state.command_line);
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Failed to parse options\n");
		return release(state, release_from::command_line, status);
	}
	log_message(LOG_INFO "Booting Tarvo Kernel...\n");

	state.framebuffer = set_up_graphics();

	status = place_kernel_image(&state.image_address, &state.reserve_addr, &state.reserve_size);
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Failed to relocate kernel\n");
		return release(state, release_from::framebuffer, status);
	}

	publish_tpm_event_log();

	status = choose_tree_source(loaded_image, state.command_line, &state);
	if (EFI_ERROR(status))
		return release(state, release_from::kernel_reservation, status);

	// A missing or failed initrd never stops the start-up; a failed load
	// leaves the outputs untouched, at none.
	if (!initrd_disabled &&
	    EFI_ERROR(load_initrd_by_device_path(&state.initrd_address, &state.initrd_size,
						 &state.initrd_allocated,
						 initrd_address_limit(state.image_address))))
		log_message(LOG_ERR "ERROR: Failed to load initrd!\n");

	// The seed, the runtime-mapping policy and the memory reservation:
	// none of them stops the start-up.
	install_rng_seed_table();
	apply_runtime_mapping_policy();
	randomise_runtime_base();
	install_memory_reserve_table();

	// The hand-over tree has a variable of its own: on failure it is
	// already freed, and only the source tree is the flow's to release.
	void *handover = nullptr;
	status = build_handover_tree_and_exit(image_handle, &handover, state.initrd_address,
					      state.initrd_size, state.command_line,
					      state.source_tree, state.source_size);
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
		return release(state, release_from::initrd, status);
	}

	// Boot services are gone: no boot service, no message.
	record_processor_handover_state();
	entry_from_efi_stub(state.image_address, handover, tree_total_size(handover));
}
