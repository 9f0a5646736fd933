// Kernel placement and page allocation.
#include "efi_stub/placement.h"

#include "efi_stub/entry.h"
#include "efi_stub/log.h"
#include "efi_stub/memory_map.h"

namespace {

constexpr UINT32 EFI_PAGE_MASK = EFI_PAGE_SIZE - 1;

// The placement takes 34 MiB so that a 2 MiB boundary with a 32 MiB
// reservation 0x3000 above it always lies inside.
constexpr UINT32 KERNEL_ALLOCATION_SIZE = 0x2200000;
constexpr UINT32 KERNEL_RESERVATION_SIZE = 0x2000000;
constexpr UINT32 KERNEL_BASE_ALIGNMENT = 0x200000;
constexpr UINT32 RESERVATION_OFFSET = 0x3000;

// First address that a 32-bit pointer cannot hold.
constexpr UINT64 ADDRESS_LIMIT = 0x100000000ull;

UINT32 pages_for(UINT32 size)
{
	return static_cast<UINT32>((static_cast<UINT64>(size) + EFI_PAGE_MASK) / EFI_PAGE_SIZE);
}

// Rounds up to the alignment; 0 stays 0.
UINT64 align_up(UINT64 value, UINT64 alignment)
{
	return ((value - 1) | (alignment - 1)) + 1;
}

// End of the part of a region below 4 GiB (0 when none of it is).
UINT64 usable_end(const EFI_MEMORY_DESCRIPTOR *descriptor)
{
	if (descriptor->PhysicalStart >= ADDRESS_LIMIT)
		return 0;
	UINT64 pages_below_limit = (ADDRESS_LIMIT - descriptor->PhysicalStart) / EFI_PAGE_SIZE;
	UINT64 pages = descriptor->NumberOfPages < pages_below_limit ? descriptor->NumberOfPages
								     : pages_below_limit;
	return descriptor->PhysicalStart + pages * EFI_PAGE_SIZE;
}

} // namespace

EFI_STATUS alloc_pages_above(UINT32 size, UINT32 alignment, UINT32 *address, UINT32 minimum)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	EFI_MEMORY_DESCRIPTOR *map = nullptr;
	UINTN map_size = 0, desc_size = 0, buffer_size = 0;
	memory_map_request request = {&map, &map_size, &desc_size, nullptr, nullptr, &buffer_size};

	EFI_STATUS status = fetch_memory_map(&request);
	if (EFI_ERROR(status))
		return status;

	UINT32 pages = pages_for(size);
	if (alignment < EFI_PAGE_SIZE)
		alignment = EFI_PAGE_SIZE;

	status = EFI_NOT_FOUND;
	UINT32 count = static_cast<UINT32>(map_size) / static_cast<UINT32>(desc_size);
	for (UINT32 i = 0; i < count; i++) {
		const EFI_MEMORY_DESCRIPTOR *descriptor = descriptor_at(map, i * desc_size);
		if (descriptor->Type != EfiConventionalMemory)
			continue;
		if (descriptor->NumberOfPages < pages)
			continue;
		UINT64 candidate = descriptor->PhysicalStart > minimum ? descriptor->PhysicalStart
								       : minimum;
		candidate = align_up(candidate, alignment);
		if (candidate + static_cast<UINT64>(pages) * EFI_PAGE_SIZE > usable_end(descriptor))
			continue;
		EFI_PHYSICAL_ADDRESS start = candidate;
		if (boot->AllocatePages(AllocateAddress, EfiLoaderData, pages, &start) == EFI_SUCCESS) {
			*address = static_cast<UINT32>(candidate);
			status = EFI_SUCCESS;
			break;
		}
	}

	firmware_free_pool(map);
	return status;
}

EFI_STATUS alloc_pages_below(UINT32 size, UINT32 *address, UINT32 maximum)
{
	// The highest address the last page may reach: the page below
	// maximum + 1, so 0xFFFFFFFF stays as it is.
	UINT32 highest = ((maximum + 1) & ~EFI_PAGE_MASK) - 1;
	EFI_PHYSICAL_ADDRESS start = highest;
	EFI_STATUS status = firmware_boot_services()->AllocatePages(
		AllocateMaxAddress, EfiLoaderData, pages_for(size), &start);
	if (status == EFI_SUCCESS)
		*address = static_cast<UINT32>(start);
	return status;
}

void free_pages_span(UINT32 size, UINT32 address)
{
	if (size == 0)
		return;
	firmware_boot_services()->FreePages(address, pages_for(size));
}

EFI_STATUS place_kernel_image(UINT32 *image_address, UINT32 *reserve_addr, UINT32 *reserve_size)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	UINT32 allocation = 0;

	EFI_STATUS status = alloc_pages_above(KERNEL_ALLOCATION_SIZE, EFI_PAGE_SIZE, &allocation, 0);
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
		return status;
	}

	UINT32 kernel_base;
	if ((allocation & (KERNEL_BASE_ALIGNMENT - 1)) <= RESERVATION_OFFSET) {
		// Rounded down, the base lies up to 0x3000 below the allocation.
		// Those bytes are not ours and nothing is placed in them: the
		// reservation starts 0x3000 above the base, inside the allocation.
		kernel_base = allocation & ~(KERNEL_BASE_ALIGNMENT - 1);
	} else {
		kernel_base = (allocation + KERNEL_BASE_ALIGNMENT - 1) & ~(KERNEL_BASE_ALIGNMENT - 1);
		log_message(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
			    static_cast<unsigned long>(allocation),
			    static_cast<unsigned long>(kernel_base));
	}

	// Head and tail go back to the firmware. Their statuses are not looked
	// at: pages the firmware would not take back only stay allocated, and
	// the reservation is sound either way.
	UINT32 reserve = kernel_base + RESERVATION_OFFSET;
	if (reserve > allocation)
		boot->FreePages(allocation, (reserve - allocation) / EFI_PAGE_SIZE);
	UINT32 reserve_end = reserve + KERNEL_RESERVATION_SIZE;
	boot->FreePages(reserve_end,
			(allocation + KERNEL_ALLOCATION_SIZE - reserve_end) / EFI_PAGE_SIZE);

	*reserve_addr = reserve;
	*reserve_size = KERNEL_RESERVATION_SIZE;
	*image_address = kernel_base + KERNEL_OFFSET_IN_RAM;
	log_message(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
		    static_cast<unsigned long>(*image_address), static_cast<unsigned long>(reserve));
	return EFI_SUCCESS;
}
