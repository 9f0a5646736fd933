// The firmware double's own promises, which every other EFI stub test
// relies on: the console record, the pool bookkeeping and the fault switch.
#include <gtest/gtest.h>

#include "efi_stub/system_table.h"
#include "efi_stub/tests/firmware_double.h"

// The inner scope ends the double's life before the last check, which expects its destructor to
// have set system_table back to null.
TEST(FirmwareDouble, InstallsItselfAsTheSystemTableAndRecordsConsoleCalls) {
  {
    firmware_double fw;
    ASSERT_EQ(system_table, fw.system_table());
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = system_table->ConOut;
    out->OutputString(out, u"ab");
    // One UTF-16 unit that output_text() returns as two UTF-8 bytes.
    out->OutputString(out, u"\u00e9");
    ASSERT_EQ(fw.output_calls().size(), 2u);
    EXPECT_EQ(fw.output_calls()[0], u"ab");
    EXPECT_EQ(fw.output_text(), "ab\xc3\xa9");
  }
  EXPECT_EQ(system_table, nullptr);
}

TEST(FirmwareDouble, TracksPoolBlocksAndFailsTheNthCall) {
  firmware_double fw;
  EFI_BOOT_SERVICES *bs = system_table->BootServices;
  void *a = nullptr;
  void *b = nullptr;
  // Calls are counted from 1 and the fault strikes once: the second allocation fails, the third
  // succeeds, and all three are counted.
  fw.fail_nth_call(efi_service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 16, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 16, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &b), EFI_SUCCESS);
  EXPECT_EQ(fw.live_pool_count(), 2u);
  EXPECT_EQ(static_cast<unsigned char *>(a)[0], 0xA5) << "fresh pool memory is not cleared";

  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  // A repeated free is refused and recorded, and leaves the live count alone.
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.bad_free_count(), 1u);
  EXPECT_EQ(fw.live_pool_count(), 1u);
  // EfiLoaderData is memory type 2; the 8-byte block is the one still held.
  EXPECT_NE(fw.describe_leaks().find("8 bytes of type 2"), std::string::npos);
  EXPECT_EQ(fw.call_count(efi_service::AllocatePool), 3u);

  // An injected failure must not release the block, so it stays live after both attempts.
  fw.fail_every_call(efi_service::FreePool, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->FreePool(b), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->FreePool(b), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.live_pool_count(), 1u);
}
