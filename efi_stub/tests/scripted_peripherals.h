// The EFI peripherals that the start-up flow calls but this build does not
// make yet (Secure Boot state, "dtb=" files, initrd, seed table, graphics set-up), as
// the host tests script them. They replace the stub's own stand-ins in the
// test program.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "efi_stub/secure_boot.h"
#include "efi_stub/uefi.h"

struct scripted_peripherals {
  secure_boot_state secure_boot = SECURE_BOOT_UNKNOWN;

  // "dtb=" files: with a tree, it is copied into pages of its own, as the
  // loader would.
  unsigned files_calls = 0;
  EFI_STATUS files_status = EFI_SUCCESS;
  std::vector<UINT8> files_tree;
  UINT32 files_address = 0;  // where the copy went
  UINT32 files_size = 0;     // the size reported (may exceed the tree)

  // Initrd: `initrd_size` bytes of pages, or a failure.
  unsigned initrd_calls = 0;
  UINT32 initrd_limit = 0;
  EFI_STATUS initrd_status = EFI_SUCCESS;
  UINT32 initrd_size = 0;
  UINT32 initrd_address = 0;

  // Seed table: never installed.
  unsigned seed_table_calls = 0;

  // Graphics set-up.
  unsigned setup_framebuffer_calls = 0;
  EFI_STATUS setup_framebuffer_status = EFI_UNSUPPORTED;
};

extern scripted_peripherals peripherals;
