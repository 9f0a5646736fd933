#include "efi_stub/tests/scripted_peripherals.h"

#include <string.h>

#include "efi_stub/dtb_files.h"
#include "efi_stub/framebuffer.h"
#include "efi_stub/initrd.h"
#include "efi_stub/placement.h"
#include "efi_stub/random_seed.h"

scripted_peripherals peripherals;

secure_boot_state query_secure_boot_state(void) { return peripherals.secure_boot; }

EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *option, UINTN option_bytes,
                                  UINT32, UINT32, UINTN *address, UINTN *size) {
  peripherals.files_calls++;
  // 8 bytes are the four UTF-16 units of "dtb=", without a terminator.
  EXPECT_EQ(option_bytes, 8u);
  EXPECT_EQ(std::u16string(option, 4), u"dtb=");
  if (EFI_ERROR(peripherals.files_status))
    return peripherals.files_status;
  *address = 0;
  *size = 0;
  if (peripherals.files_tree.empty())
    return EFI_SUCCESS;
  // A preset size must not be below the tree's, because the whole tree is copied into the pages.
  UINT32 bytes = peripherals.files_size ? peripherals.files_size
                                        : static_cast<UINT32>(peripherals.files_tree.size());
  if (alloc_pages_below(bytes, &peripherals.files_address, 0xFFFFFFFF) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  memcpy(reinterpret_cast<void *>(peripherals.files_address), peripherals.files_tree.data(),
         peripherals.files_tree.size());
  // Written back for the test to read; a further call then takes it as its preset.
  peripherals.files_size = bytes;
  *address = peripherals.files_address;
  *size = bytes;
  return EFI_SUCCESS;
}

EFI_STATUS load_initrd_by_device_path(UINT32 *address, UINT32 *size, UINT32 *allocated_size, UINT32 limit) {
  peripherals.initrd_calls++;
  peripherals.initrd_limit = limit;
  if (EFI_ERROR(peripherals.initrd_status))
    return peripherals.initrd_status;
  *address = 0;
  *size = 0;
  *allocated_size = 0;
  if (peripherals.initrd_size == 0)
    return EFI_SUCCESS;
  // Host memory: the limit cannot be honoured here, only recorded.
  if (alloc_pages_below(peripherals.initrd_size, &peripherals.initrd_address, 0xFFFFFFFF) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  *address = peripherals.initrd_address;
  *size = peripherals.initrd_size;
  *allocated_size = peripherals.initrd_size;
  return EFI_SUCCESS;
}

// The seed table asks the RNG protocol for its own bytes; scripted away so
// that the flow's tests see only the runtime base's request.
EFI_STATUS install_rng_seed_table(void) {
  peripherals.seed_table_calls++;
  return EFI_UNSUPPORTED;
}

EFI_STATUS setup_framebuffer(framebuffer_info *, const EFI_GUID *, UINTN) {
  peripherals.setup_framebuffer_calls++;
  return peripherals.setup_framebuffer_status;
}
