// Fuzz driver for the "dtb=" file loader: arbitrary bytes as the raw UTF-16
// load options, in a block of exactly their size so that the sanitizers see
// any read beyond it. The first input byte steers a small file system: which
// names fail to open, how many bytes a Read delivers, whether a file ends
// before its size. Whatever happens, every file and directory opened must
// be closed, every page given back but a success's buffer, and a success
// must hold the files' bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "efi_stub/dtb_files.h"
#include "efi_stub/placement.h"
#include "efi_stub/tests/firmware_double.h"

namespace {

void fail(const char *what) {
  fprintf(stderr, "dtb files fuzz: %s\n", what);
  abort();
}

constexpr size_t MAX_OPTIONS_BYTES = 2048;

struct steering {
  bool refuse_names_with_x;  // Open fails for names that hold an 'x'
  bool short_files;          // files end 1 byte before their reported size
  UINTN read_chunk;          // most bytes a Read delivers (64 to 8192)
};
steering steer;

std::map<UINT32, std::vector<UINT8>> live_pages;  // address -> backing store
int open_handles = 0;
UINT32 expected_total = 0;
std::vector<UINT8> expected_bytes;

// Size and contents of a file follow from its name.
UINT32 file_size(const CHAR16 *name) {
  UINT32 hash = 5381;
  for (const CHAR16 *p = name; *p; p++)
    hash = hash * 33 + *p;
  return hash % 3000;
}
UINT8 file_byte(UINT32 size, UINT32 at) { return static_cast<UINT8>(size + at * 7); }

struct open_file {
  EFI_FILE_PROTOCOL protocol;
  UINT32 size;
  UINT32 position;
};

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self);
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer);
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *, UINTN *size, VOID *buffer);
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64, UINT64);

open_file *new_file(UINT32 size) {
  open_file *f = new open_file{};
  f->protocol.Open = file_open;
  f->protocol.Close = file_close;
  f->protocol.Read = file_read;
  f->protocol.GetInfo = file_get_info;
  f->size = size;
  open_handles++;
  return f;
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64, UINT64) {
  std::u16string text;
  for (size_t i = 0; name[i]; i++) {
    if (i >= FILE_NAME_AREA_UNITS - 1)
      fail("file name longer than 255 units");
    text += name[i];
  }
  if (steer.refuse_names_with_x && text.find(u'x') != std::u16string::npos)
    return EFI_NOT_FOUND;
  UINT32 size = file_size(name);
  *out = &new_file(size)->protocol;
  expected_total += size;
  for (UINT32 i = 0; i < size; i++)
    expected_bytes.push_back(file_byte(size, i));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self) {
  open_handles--;
  delete reinterpret_cast<open_file *>(self);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
  open_file *f = reinterpret_cast<open_file *>(self);
  UINT32 length = f->size - (steer.short_files && f->size ? 1 : 0);
  UINT32 left = f->position < length ? length - f->position : 0;
  UINT32 n = *size < left ? *size : left;
  if (n > steer.read_chunk)
    n = steer.read_chunk;
  for (UINT32 i = 0; i < n; i++)
    static_cast<UINT8 *>(buffer)[i] = file_byte(f->size, f->position + i);
  f->position += n;
  *size = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *, UINTN *size, VOID *buffer) {
  if (*size != FILE_RECORD_BYTES)
    fail("GetInfo not offered the whole record");
  open_file *f = reinterpret_cast<open_file *>(self);
  EFI_FILE_INFO info{};
  info.FileSize = f->size;
  memset(buffer, 0x5A, *size);
  memcpy(buffer, &info, sizeof(info));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root) {
  *root = &new_file(0)->protocol;
  return EFI_SUCCESS;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL file_system = {0, open_volume};

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE, const EFI_GUID *, VOID **interface) {
  *interface = &file_system;
  return EFI_SUCCESS;
}

}  // namespace

// The page helpers, over host memory: every release must name a live block
// at the size it was taken for, in whole pages.
EFI_STATUS alloc_pages_below(UINT32 size, UINT32 *address, UINT32) {
  UINT32 pages = (size + 4095) / 4096;
  if (pages == 0)
    fail("allocation of no pages");
  std::vector<UINT8> block(pages * 4096);
  UINT32 at = static_cast<UINT32>(reinterpret_cast<UINTN>(block.data()));
  live_pages[at] = std::move(block);
  *address = at;
  return EFI_SUCCESS;
}

void free_pages_span(UINT32 size, UINT32 address) {
  if (size == 0)
    return;
  auto block = live_pages.find(address);
  if (block == live_pages.end() || block->second.size() != (size + 4095) / 4096 * 4096)
    fail("pages freed that were not allocated so");
  live_pages.erase(block);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  steer = steering{(data[0] & 1) != 0, (data[0] & 2) != 0, static_cast<UINTN>(64) << ((data[0] >> 2) & 7)};
  data++;
  size--;
  // Every file named costs a copy of all before it: long inputs only slow
  // the run down without reaching other paths.
  if (size > MAX_OPTIONS_BYTES)
    size = MAX_OPTIONS_BYTES;

  firmware_double fw;
  fw.boot_services()->HandleProtocol = handle_protocol;
  live_pages.clear();
  open_handles = 0;
  expected_total = 0;
  expected_bytes.clear();

  uint8_t *options = size ? static_cast<uint8_t *>(malloc(size)) : nullptr;
  if (size)
    memcpy(options, data, size);
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.LoadOptions = options;
  image.LoadOptionsSize = static_cast<UINT32>(size);

  static const CHAR16 option[] = u"dtb=";
  UINTN address = 0, total = 0;
  EFI_STATUS status = load_files_from_option(&image, option, 8, 0x7FFFFFFF, 0xFFFFFFFF, &address, &total);
  if (open_handles != 0)
    fail("a file or directory left open");
  if (status == EFI_SUCCESS) {
    if (total != expected_total)
      fail("total is not the sum of the file sizes");
    if ((address == 0) != (total == 0))
      fail("buffer and total disagree");
    if (total && memcmp(reinterpret_cast<void *>(address), expected_bytes.data(), total) != 0)
      fail("buffer does not hold the files in order");
    free_pages_span(total, address);
  }
  if (!live_pages.empty())
    fail("pages left allocated");
  if (fw.live_pool_count() != 0)
    fail("pool left allocated");
  free(options);
  return 0;
}
