// The framebuffer record left for the kernel as a configuration table, and
// the graphics mode set-up that fills it.
#pragma once

#include "efi_stub/uefi.h"

// 64 bytes, byte-exact: the kernel reads it from its table entry.
struct __attribute__((packed)) framebuffer_info {
	UINT8 unused_0[15];
	UINT8 type_tag;
	UINT8 unused_10[2];
	UINT16 width;
	UINT16 height;
	UINT16 depth;
	UINT32 base_low;
	UINT32 size;
	UINT8 unused_20[4];
	UINT16 line_length;
	UINT8 red_bits;
	UINT8 red_shift;
	UINT8 green_bits;
	UINT8 green_shift;
	UINT8 blue_bits;
	UINT8 blue_shift;
	UINT8 reserved_bits;
	UINT8 reserved_shift;
	UINT8 unused_2e[4];
	UINT16 fixed_one;
	UINT8 unused_34[2];
	UINT32 capability_flags;
	UINT32 base_high;
	UINT8 unused_3e[2];
};
static_assert(sizeof(framebuffer_info) == 64, "read by the kernel");
static_assert(__builtin_offsetof(framebuffer_info, line_length) == 0x24, "read by the kernel");
static_assert(__builtin_offsetof(framebuffer_info, capability_flags) == 0x36, "read by the kernel");

// A zero-filled record, installed under FRAMEBUFFER_INFO_TABLE_GUID, or null.
extern "C" framebuffer_info *create_framebuffer_info_table(void);

// Sets the graphics mode and describes it in the record.
extern "C" EFI_STATUS setup_framebuffer(framebuffer_info *record, const EFI_GUID *protocol,
					 UINTN handle_buffer_size);

// Removes the table entry and frees the record; nothing for null.
extern "C" void destroy_framebuffer_info_table(framebuffer_info *record);
