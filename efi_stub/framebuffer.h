// The framebuffer record left for the kernel as a configuration table, and
// the graphics mode set-up that fills it.
//
// The start-up flow makes the record only when a graphics output exists
// (LocateHandle answers EFI_BUFFER_TOO_SMALL to a size query), hands it to
// setup_framebuffer with the size that query gave, and destroys it again when
// the set-up fails or the start-up fails later.
#pragma once

#include "efi_stub/uefi.h"

// 64 bytes, byte-exact: the kernel reads it from its table entry. The
// record itself lies on a 4-byte boundary (a pool block), which lets the
// fields at aligned offsets be written whole instead of byte by byte.
struct __attribute__((packed, aligned(4))) framebuffer_info {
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
static_assert(sizeof(framebuffer_info) == 64 && alignof(framebuffer_info) == 4, "read by the kernel");
static_assert(__builtin_offsetof(framebuffer_info, line_length) == 0x24, "read by the kernel");
static_assert(__builtin_offsetof(framebuffer_info, capability_flags) == 0x36, "read by the kernel");
static_assert(__builtin_offsetof(framebuffer_info, base_high) == 0x3a, "read by the kernel");
static_assert(__builtin_offsetof(framebuffer_info, fixed_one) == 0x32, "read by the kernel");

constexpr UINT8 FRAMEBUFFER_TYPE_TAG = 0x70;
constexpr UINT32 FRAMEBUFFER_CAPABILITY_BASE_VALID = 1u << 0;
constexpr UINT32 FRAMEBUFFER_CAPABILITY_64BIT_BASE = 1u << 1;

// A zero-filled record, installed under FRAMEBUFFER_INFO_TABLE_GUID, or null.
extern "C" framebuffer_info *create_framebuffer_info_table(void);

// Picks a graphics output (the first usable one on the console-out device,
// else the first usable one), switches it to the mode framebuffer_request
// asks for and describes the resulting mode in the record. A mode that
// cannot be had leaves the current one, with a message, and still succeeds;
// it fails only without handles or a usable output, leaving the record
// untouched.
extern "C" EFI_STATUS setup_framebuffer(framebuffer_info *record, const EFI_GUID *protocol,
					 UINTN handle_buffer_size);

// Waits for a key on the console input or for the time-out, whichever comes
// first: EFI_TIMEOUT, ReadKeyStroke's status, or the failing service's.
// EFI_UNSUPPORTED without a console input.
extern "C" EFI_STATUS wait_for_key_or_timeout(UINT32 microseconds, EFI_INPUT_KEY *key);

// Bits per pixel of a mode: 32, or for PixelBitMask the width of the span
// that covers every mask bit, gaps included (0 without any).
extern "C" UINT8 mode_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, UINT32 red_mask,
				     UINT32 green_mask, UINT32 blue_mask, UINT32 reserved_mask);

// The lowest set bit of a mask and the width up to its highest set bit
// (clear bits inside count); both 0 for a mask of 0.
extern "C" void mask_to_field(UINT32 mask, UINT8 *position, UINT8 *size);

// Removes the table entry and frees the record; nothing for null.
extern "C" void destroy_framebuffer_info_table(framebuffer_info *record);
