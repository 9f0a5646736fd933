// The device tree handed to the kernel, and the last steps under boot
// services: building the tree, leaving boot services, switching the runtime
// services to their virtual addresses.
#pragma once

#include "efi_stub/uefi.h"

// Size of the page allocation that holds the hand-over tree.
constexpr UINT32 HANDOVER_TREE_SIZE = 0x200000;

// Copies the source tree (or an empty one when there is none) into a new
// 2 MiB allocation, empties its reservation block, writes the /chosen
// properties, packs it, leaves boot services and, unless virtual mapping is
// disabled, calls SetVirtualAddressMap. *new_tree receives the tree's address
// as soon as it is allocated. On success boot services are gone; on failure
// they are not, and the new tree and the first map buffer have been freed.
// The source tree is never freed here.
extern "C" EFI_STATUS build_handover_tree_and_exit(EFI_HANDLE image_handle, void **new_tree,
						    UINT64 initrd_start, UINT64 initrd_size,
						    const char *command_line,
						    const void *source_tree, UINT32 source_size);

// The firmware's device tree from its configuration table with its
// totalsize, or null (size not written) when there is none or its header is
// not valid. The tree belongs to the firmware.
extern "C" const void *tree_from_config_table(UINT32 *size);

// The totalsize field of a flattened device tree header, in host order.
UINT32 tree_total_size(const void *tree);
