// Graphics mode set-up: the choice of the graphics output and of its mode,
// the mode listing with its timed key wait, and the framebuffer record.
#include "efi_stub/framebuffer.h"

#include "efi_stub/graphics_option.h"
#include "efi_stub/log.h"
#include "efi_stub/system_table.h"

namespace {

// The listing waits this long for a key, or stalls this long when it cannot.
constexpr UINT32 LIST_WAIT_MICROSECONDS = 10000000;
// SetTimer counts in 100-nanosecond units.
constexpr UINT64 TIMER_UNITS_PER_MICROSECOND = 10;
// Position of the timer in the events array of wait_for_key_or_timeout; the two must change
// together.
constexpr UINTN WAIT_INDEX_TIMER = 1;

constexpr UINT8 DIRECT_COLOUR_BITS = 32;
constexpr UINT8 COLOUR_FIELD_BITS = 8;
constexpr UINT32 DIRECT_COLOUR_BYTES = 4;

// PixelBltOnly and anything above it has no linear framebuffer.
bool usable(EFI_GRAPHICS_PIXEL_FORMAT format)
{
	return static_cast<INT32>(format) <= static_cast<INT32>(PixelBitMask);
}

UINT8 bits_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
	// The masks are passed for every format, but mode_bits_per_pixel looks at them only for
	// PixelBitMask.
	const EFI_PIXEL_BITMASK &masks = info.PixelInformation;
	return mode_bits_per_pixel(info.PixelFormat, masks.RedMask, masks.GreenMask,
				   masks.BlueMask, masks.ReservedMask);
}

// Mode n's information, copied; the firmware's copy is freed at once. A
// success without information counts as a failed query.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *output, UINT32 n,
		EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
	UINTN size = 0;
	EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *answer = nullptr;
	if (EFI_ERROR(output->QueryMode(output, n, &size, &answer)) || !answer)
		return false;
	*info = *answer;
	firmware_free_pool(answer);
	return true;
}

// The first usable output on the console-out device, else the first usable
// one, else null. An output that lacks its interface, its mode or the mode's
// information is passed over like an unusable one.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_output(const EFI_GUID *protocol, const EFI_HANDLE *handles,
					    UINTN count)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;
	for (UINTN i = 0; i < count; i++) {
		EFI_GRAPHICS_OUTPUT_PROTOCOL *output = nullptr;
		if (EFI_ERROR(boot->HandleProtocol(handles[i], protocol,
						   reinterpret_cast<VOID **>(&output))))
			continue;
		if (!output || !output->Mode || !output->Mode->Info ||
		    !usable(output->Mode->Info->PixelFormat))
			continue;
		VOID *console = nullptr;
		if (!EFI_ERROR(boot->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console)))
			return output;
		if (!first_usable)
			first_usable = output;
	}
	return first_usable;
}

// Each failure logs a message and gives back the current mode number, so setup_framebuffer then
// sees nothing to switch and the start-up goes on.
UINT32 choose_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *output)
{
	const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = output->Mode;
	UINT32 n = framebuffer_request.mode_or_width;
	if (n == mode->Mode)
		return n;
	// MaxMode is a count, so valid numbers run from 0 to MaxMode - 1; the check comes before the
	// firmware is asked about the mode.
	if (n >= mode->MaxMode) {
		log_message(LOG_ERR "ERROR: Requested mode is invalid\n");
		return mode->Mode;
	}
	EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
	if (!query_mode(output, n, &info)) {
		log_message(LOG_ERR "ERROR: Couldn't get mode information\n");
		return mode->Mode;
	}
	if (!usable(info.PixelFormat)) {
		log_message(LOG_ERR "ERROR: Invalid PixelFormat\n");
		return mode->Mode;
	}
	return n;
}

bool matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
	const framebuffer_request_record &request = framebuffer_request;
	// Width and height must match exactly. A negative format accepts every pixel format and a
	// depth of 0 every depth; a depth of 32 accepts both 8-bit-per-colour formats.
	return info.HorizontalResolution == request.mode_or_width &&
	       info.VerticalResolution == request.height &&
	       (request.format < 0 || request.format == static_cast<INT32>(info.PixelFormat)) &&
	       (request.depth == 0 || request.depth == bits_of(info));
}

UINT32 choose_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *output)
{
	const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = output->Mode;
	// Testing the current mode first avoids a needless switch when several modes match. Otherwise
	// the lowest matching number wins.
	if (matches_resolution(*mode->Info))
		return mode->Mode;
	for (UINT32 n = 0; n < mode->MaxMode; n++) {
		EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
		// The order of the tests matters: info holds data only after query_mode succeeds, so
		// usable may look at it only then. The current mode was tested above and is skipped.
		if (n == mode->Mode || !query_mode(output, n, &info) || !usable(info.PixelFormat))
			continue;
		if (matches_resolution(info))
			return n;
	}
	log_message(LOG_ERR "ERROR: Couldn't find requested mode\n");
	return mode->Mode;
}

// The largest area, then the greatest depth; ties keep the earlier choice,
// the current mode first.
UINT32 choose_largest(EFI_GRAPHICS_OUTPUT_PROTOCOL *output)
{
	const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = output->Mode;
	UINT32 best = mode->Mode;
	UINT32 best_area = mode->Info->HorizontalResolution * mode->Info->VerticalResolution;
	UINT8 best_depth = bits_of(*mode->Info);
	for (UINT32 n = 0; n < mode->MaxMode; n++) {
		EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
		if (n == mode->Mode || !query_mode(output, n, &info) || !usable(info.PixelFormat))
			continue;
		UINT32 area = info.HorizontalResolution * info.VerticalResolution;
		UINT8 depth = bits_of(info);
		// Depth counts only between equal areas: 1600x900 (1440000 pixels) beats 1280x1024
		// (1310720) whatever their depths. Both comparisons are strict, which is what keeps the
		// earlier choice on a tie.
		if (area > best_area || (area == best_area && depth > best_depth)) {
			best = n;
			best_area = area;
			best_depth = depth;
		}
	}
	return best;
}

// One line of the listing: the format word, the depth printed after it (0
// prints nothing) and the mark for a mode without a framebuffer.
void list_mode(UINT32 n, UINT32 current, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
	const char *word = "xxx";
	UINT8 depth = 0;
	char mark = usable(info.PixelFormat) ? ' ' : '-';
	if (info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
		word = "rgb";
	} else if (info.PixelFormat == PixelBlueGreenRedReserved8BitPerColor) {
		word = "bgr";
	} else if (info.PixelFormat == PixelBitMask) {
		// A bit-mask mode has no fixed name, so its depth stands in place of the word, as in
		// "1024x768-16".
		word = "";
		depth = bits_of(info);
	} else if (info.PixelFormat == PixelBltOnly) {
		word = "blt";
	}
	// The precision of 0 in %.0hhu makes a depth of 0 print no digit at all, so an RGB mode that
	// is current reads "Mode   3 * : Resolution 1024x768-rgb".
	log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n, n == current ? '*' : ' ',
		    mark, info.HorizontalResolution, info.VerticalResolution, word, depth);
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *output)
{
	const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = output->Mode;
	log_message("Available graphics modes are 0-%u\n", mode->MaxMode - 1);
	output_utf8("  * = current mode\n  - = unusable mode\n");
	for (UINT32 n = 0; n < mode->MaxMode; n++) {
		EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
		if (query_mode(output, n, &info))
			list_mode(n, mode->Mode, info);
	}

	output_utf8("\nPress any key to continue (or wait 10 seconds)\n");
	EFI_INPUT_KEY key;
	EFI_STATUS status = wait_for_key_or_timeout(LIST_WAIT_MICROSECONDS, &key);
	if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
		log_message(LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
		// Only a pause for the reader: a stall cut short changes nothing.
		firmware_boot_services()->Stall(LIST_WAIT_MICROSECONDS);
	}
}

// Only picks a number; the switch itself is left to setup_framebuffer. A listing request, like a
// kind not handled here, ends with the current mode.
UINT32 choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *output)
{
	UINT32 kind = framebuffer_request.kind;
	if (kind == FRAMEBUFFER_REQUEST_MODE)
		return choose_mode_number(output);
	if (kind == FRAMEBUFFER_REQUEST_RESOLUTION)
		return choose_resolution(output);
	if (kind == FRAMEBUFFER_REQUEST_AUTO)
		return choose_largest(output);
	if (kind == FRAMEBUFFER_REQUEST_LIST)
		list_modes(output);
	return output->Mode->Mode;
}

void set_colour_fields(framebuffer_info *record, UINT8 red_shift, UINT8 blue_shift)
{
	record->red_bits = COLOUR_FIELD_BITS;
	record->red_shift = red_shift;
	record->green_bits = COLOUR_FIELD_BITS;
	// Green and reserved sit at the same place in both pixel orders; only red and blue trade
	// places, which is why just those two shifts are parameters.
	record->green_shift = 8;
	record->blue_bits = COLOUR_FIELD_BITS;
	record->blue_shift = blue_shift;
	record->reserved_bits = COLOUR_FIELD_BITS;
	record->reserved_shift = 24;
}

// The record describes the mode the output reports now, whatever was asked.
void fill_record(framebuffer_info *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode)
{
	const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
	record->type_tag = FRAMEBUFFER_TYPE_TAG;
	record->width = static_cast<UINT16>(info->HorizontalResolution);
	record->height = static_cast<UINT16>(info->VerticalResolution);
	// The 64-bit base is split over two fields: 0x4000000000 gives base_low 0 and base_high 0x40.
	record->base_low = static_cast<UINT32>(mode->FrameBufferBase);
	record->base_high = static_cast<UINT32>(mode->FrameBufferBase >> 32);
	record->fixed_one = 1;

	if (info->PixelFormat == PixelBitMask) {
		const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
		mask_to_field(masks.RedMask, &record->red_shift, &record->red_bits);
		mask_to_field(masks.GreenMask, &record->green_shift, &record->green_bits);
		mask_to_field(masks.BlueMask, &record->blue_shift, &record->blue_bits);
		mask_to_field(masks.ReservedMask, &record->reserved_shift, &record->reserved_bits);
		// Reads back the widths that the four mask_to_field calls have just stored, so it must
		// follow them: 5 + 6 + 5 + 0 gives 16.
		record->depth = static_cast<UINT16>(record->red_bits + record->green_bits +
						    record->blue_bits + record->reserved_bits);
		// Bytes per line come from PixelsPerScanLine, which can be larger than the visible width
		// when the firmware pads its lines. With 1024 pixels of 16 bits this is 16384 >> 3 = 2048.
		record->line_length =
			static_cast<UINT16>((info->PixelsPerScanLine * record->depth) >> 3);
	} else {
		if (info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor)
			set_colour_fields(record, 0, 16);
		else
			set_colour_fields(record, 16, 0);
		record->depth = DIRECT_COLOUR_BITS;
		record->line_length =
			static_cast<UINT16>(info->PixelsPerScanLine * DIRECT_COLOUR_BYTES);
	}

	// Needs line_length and height to be set already. The cast makes the product unsigned 32-bit;
	// two UINT16 operands would be promoted to int, which large values could overflow. A line of
	// 7680 bytes and 1080 lines give 8294400.
	record->size = static_cast<UINT32>(record->line_length) * record->height;
	UINT32 flags = FRAMEBUFFER_CAPABILITY_BASE_VALID;
	if (record->base_high != 0)
		flags |= FRAMEBUFFER_CAPABILITY_64BIT_BASE;
	record->capability_flags = flags;
}

} // namespace

UINT8 mode_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, UINT32 red_mask, UINT32 green_mask,
			  UINT32 blue_mask, UINT32 reserved_mask)
{
	if (format != PixelBitMask)
		return DIRECT_COLOUR_BITS;
	UINT32 all = red_mask | green_mask | blue_mask | reserved_mask;
	// Needed because __builtin_clz and __builtin_ctz are undefined for 0.
	if (all == 0)
		return 0;
	// Highest set bit plus one, minus the lowest: masks 0xF800, 0x07E0 and 0x001F combine to
	// 0xFFFF and give 16 - 0 = 16.
	return static_cast<UINT8>((32 - __builtin_clz(all)) - __builtin_ctz(all));
}

void mask_to_field(UINT32 mask, UINT8 *position, UINT8 *size)
{
	if (mask == 0) {
		*position = 0;
		*size = 0;
		return;
	}
	// For mask 0x07E0 there are 5 clear bits below and 21 above, so the position is 5 and the size
	// 32 - 21 - 5 = 6.
	UINT32 low = __builtin_ctz(mask);
	*position = static_cast<UINT8>(low);
	*size = static_cast<UINT8>(32 - __builtin_clz(mask) - low);
}

EFI_STATUS wait_for_key_or_timeout(UINT32 microseconds, EFI_INPUT_KEY *key)
{
	EFI_SIMPLE_TEXT_INPUT_PROTOCOL *input = system_table->ConIn;
	if (!input)
		return EFI_UNSUPPORTED;
	EFI_BOOT_SERVICES *boot = firmware_boot_services();

	EFI_EVENT timer = nullptr;
	EFI_STATUS status = boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
	if (EFI_ERROR(status))
		return status;
	status = boot->SetTimer(timer, TimerRelative,
				static_cast<UINT64>(microseconds) * TIMER_UNITS_PER_MICROSECOND);
	if (EFI_ERROR(status)) {
		boot->CloseEvent(timer);
		return status;
	}

	EFI_EVENT events[2] = {input->WaitForKey, timer};
	UINTN index = 0;
	status = boot->WaitForEvent(2, events, &index);
	if (!EFI_ERROR(status))
		status = index == WAIT_INDEX_TIMER ? EFI_TIMEOUT : input->ReadKeyStroke(input, key);
	// The wait is over either way; closing the timer cannot change its
	// outcome, so its status is not looked at.
	boot->CloseEvent(timer);
	return status;
}

EFI_STATUS setup_framebuffer(framebuffer_info *record, const EFI_GUID *protocol,
			     UINTN handle_buffer_size)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	EFI_HANDLE *handles = nullptr;
	EFI_STATUS status = boot->AllocatePool(EfiLoaderData, handle_buffer_size,
					       reinterpret_cast<VOID **>(&handles));
	if (EFI_ERROR(status))
		return status;
	UINTN size = handle_buffer_size;
	status = boot->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
	if (EFI_ERROR(status)) {
		boot->FreePool(handles);
		return status;
	}

	EFI_GRAPHICS_OUTPUT_PROTOCOL *output =
		choose_output(protocol, handles, size / sizeof(EFI_HANDLE));
	if (!output) {
		boot->FreePool(handles);
		return EFI_NOT_FOUND;
	}

	UINT32 chosen = choose_mode(output);
	if (output->Mode->Mode != chosen &&
	    EFI_ERROR(output->SetMode(output, chosen)))
		log_message(LOG_ERR "ERROR: Failed to set requested mode\n");

	fill_record(record, output->Mode);
	boot->FreePool(handles);
	return EFI_SUCCESS;
}
