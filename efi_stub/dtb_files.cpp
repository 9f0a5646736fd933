// Device-tree files from the load options: every file that the option names
// is read from the image's own volume into one growing page allocation.
//
// The loader works on the raw UTF-16 load options, not on the converted
// command line, and takes the option text and the address limits as
// parameters, so it serves any option that names files.
//
// Files and the root directory are opened for reading only: a Close that
// fails loses nothing, so no Close status is looked at.
#include "efi_stub/dtb_files.h"

#include "efi_stub/log.h"
#include "efi_stub/placement.h"
#include "efi_stub/system_table.h"
#include "string_routines/string_routines.h"

namespace {

constexpr UINT64 ADDRESS_SPACE_END = 0x100000000ull;
constexpr UINTN FILE_NAME_MAX_UNITS = FILE_NAME_AREA_UNITS - 1;

// A file that ends before the size that GetInfo reported: Read succeeds but
// delivers nothing.
constexpr EFI_STATUS FILE_ENDED_EARLY = EFI_END_OF_FILE;

// The record that GetInfo overwrites whole, name area included: the fixed
// fields of EFI_FILE_INFO, then its FileName.
struct file_record {
	alignas(EFI_FILE_INFO) UINT8 fixed_fields[sizeof(EFI_FILE_INFO)];
	CHAR16 name_area[FILE_NAME_AREA_UNITS];
};
static_assert(sizeof(file_record) == FILE_RECORD_BYTES, "fixed fields and name area");
static_assert(offsetof(file_record, name_area) == offsetof(EFI_FILE_INFO, FileName),
	      "the name area is the record's FileName");

// What is left of the load options to search.
struct options_cursor {
	const CHAR16 *text;
	UINT32 units;
};

// What the loader holds between files.
struct loaded_files {
	EFI_FILE_PROTOCOL *root;
	UINT32 buffer;  // 0: none
	UINT32 total;   // bytes loaded so far
};

UINT64 rounded_to_pages(UINT64 bytes)
{
	return (bytes + EFI_PAGE_SIZE - 1) & ~static_cast<UINT64>(EFI_PAGE_SIZE - 1);
}

// Moves the cursor just past the next occurrence of the option. Only a
// match with at least one unit after it counts: an option at the very end
// names nothing.
bool skip_past_option(options_cursor *cursor, const CHAR16 *option, UINTN option_bytes)
{
	UINT32 option_units = (option_bytes + 1) / sizeof(CHAR16);
	for (UINT32 at = 0; at + option_units < cursor->units; at++) {
		if (memcmp(cursor->text + at, option, option_bytes) == 0) {
			cursor->text += at + option_units;
			cursor->units -= at + option_units;
			return true;
		}
	}
	return false;
}

bool is_path_separator(CHAR16 unit)
{
	return unit == u'\\' || unit == u'/';
}

bool ends_file_name(CHAR16 unit)
{
	return unit == 0 || unit == u' ' || unit == u'\n';
}

// Copies the file name after the option into `name` (NUL-terminated) and
// moves the cursor past it and its terminator. Separators right after the
// option are dropped; '/' inside the name becomes '\'. A name cut at the
// maximum length leaves the rest for the next search.
void take_file_name(options_cursor *cursor, CHAR16 *name)
{
	while (cursor->units > 0 && is_path_separator(*cursor->text)) {
		cursor->text++;
		cursor->units--;
	}
	UINTN length = 0;
	while (length < FILE_NAME_MAX_UNITS && cursor->units > 0) {
		CHAR16 unit = *cursor->text++;
		cursor->units--;
		if (ends_file_name(unit))
			break;
		name[length++] = unit == u'/' ? u'\\' : unit;
	}
	name[length] = 0;
}

EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **root)
{
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs_proto = nullptr;
	EFI_STATUS status = firmware_boot_services()->HandleProtocol(
		loaded_image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
		reinterpret_cast<VOID **>(&fs_proto));
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Failed to handle fs_proto\n");
		return status;
	}
	status = fs_proto->OpenVolume(fs_proto, root);
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Failed to open volume\n");
		return status;
	}
	return EFI_SUCCESS;
}

// Makes room for `new_total` bytes: a larger buffer under the soft limit
// (under the hard limit when the soft one has no room), the bytes so far
// moved into it. On failure the old buffer stays as it was.
EFI_STATUS grow_buffer(loaded_files *files, UINT32 new_total, UINT32 soft_limit,
		       UINT32 hard_limit)
{
	UINT32 buffer = 0;
	EFI_STATUS status;
	if (soft_limit < hard_limit) {
		status = alloc_pages_below(new_total, &buffer, soft_limit);
		if (status == EFI_OUT_OF_RESOURCES)
			status = alloc_pages_below(new_total, &buffer, hard_limit);
	} else {
		status = alloc_pages_below(new_total, &buffer, hard_limit);
	}
	if (EFI_ERROR(status))
		return status;

	if (files->buffer) {
		memcpy(reinterpret_cast<void *>(static_cast<UINTN>(buffer)),
		       reinterpret_cast<const void *>(static_cast<UINTN>(files->buffer)), files->total);
		free_pages_span(files->total, files->buffer);
	}
	files->buffer = buffer;
	return EFI_SUCCESS;
}

// Reads `size` bytes, in as many calls as the file system needs.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL *file, UINT8 *out, UINT32 size)
{
	UINT32 done = 0;
	while (done < size) {
		UINTN chunk = size - done;
		EFI_STATUS status = file->Read(file, &chunk, out + done);
		if (EFI_ERROR(status))
			return status;
		if (chunk == 0)
			return FILE_ENDED_EARLY;
		done += chunk;
	}
	return EFI_SUCCESS;
}

// Opens, sizes and reads one named file behind the files loaded so far. On
// failure the file is closed and `*held` says at which total the buffer is
// to be freed.
EFI_STATUS load_one_file(loaded_files *files, file_record *record, UINT32 soft_limit,
			 UINT32 hard_limit, UINT32 *held)
{
	*held = files->total;
	EFI_FILE_PROTOCOL *file = nullptr;
	EFI_STATUS status = files->root->Open(files->root, &file, record->name_area,
					      EFI_FILE_MODE_READ, 0);
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Failed to open file: %ls\n", record->name_area);
		return status;
	}

	UINTN record_size = sizeof(*record);
	status = file->GetInfo(file, &EFI_FILE_INFO_ID, &record_size, record);
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Failed to get file info\n");
		file->Close(file);
		return status;
	}
	EFI_FILE_INFO info;
	memcpy(&info, record->fixed_fields, sizeof(info));
	UINT32 file_size = static_cast<UINT32>(info.FileSize);
	// A file of 4 GiB or more takes the whole address space: it is refused
	// below as a total past it is.
	UINT64 new_total = info.FileSize >> 32 ? ADDRESS_SPACE_END
					       : static_cast<UINT64>(files->total) + file_size;

	if (rounded_to_pages(new_total) > rounded_to_pages(files->total)) {
		// Files that add up past the 32-bit address space cannot be held.
		status = rounded_to_pages(new_total) < ADDRESS_SPACE_END
				 ? grow_buffer(files, static_cast<UINT32>(new_total), soft_limit,
					       hard_limit)
				 : EFI_OUT_OF_RESOURCES;
		if (EFI_ERROR(status)) {
			log_message(LOG_ERR "ERROR: Failed to allocate memory for files\n");
			file->Close(file);
			return status;
		}
	}
	*held = static_cast<UINT32>(new_total);

	UINT8 *out = reinterpret_cast<UINT8 *>(static_cast<UINTN>(files->buffer)) + files->total;
	status = read_whole_file(file, out, file_size);
	file->Close(file);
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: Failed to read file\n");
		return status;
	}
	files->total = static_cast<UINT32>(new_total);
	return EFI_SUCCESS;
}

} // namespace

void load_options_hook(const CHAR16 **, UINT32 *)
{
}

EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
				  UINTN option_bytes, UINT32 soft_limit, UINT32 hard_limit,
				  UINTN *address, UINTN *size)
{
	if (!address || !size)
		return EFI_INVALID_PARAMETER;

	const CHAR16 *load_options = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
	UINT32 load_options_size = loaded_image->LoadOptionsSize;
	load_options_hook(&load_options, &load_options_size);
	// Null options are no options, whatever size comes with them.
	UINT32 units = load_options ? load_options_size / static_cast<UINT32>(sizeof(CHAR16)) : 0;
	options_cursor cursor = {load_options, units};

	loaded_files files = {nullptr, 0, 0};
	file_record record;
	while (skip_past_option(&cursor, option, option_bytes)) {
		take_file_name(&cursor, record.name_area);

		// Nothing is held yet when the volume is opened, for the first
		// name: its failures need no release.
		EFI_STATUS status;
		if (!files.root) {
			status = open_image_volume(loaded_image, &files.root);
			if (EFI_ERROR(status))
				return status;
		}

		UINT32 held = 0;
		status = load_one_file(&files, &record, soft_limit, hard_limit, &held);
		if (EFI_ERROR(status)) {
			files.root->Close(files.root);
			free_pages_span(held, files.buffer);
			return status;
		}
	}

	*address = files.buffer;
	*size = files.total;
	if (files.root)
		files.root->Close(files.root);
	return EFI_SUCCESS;
}
