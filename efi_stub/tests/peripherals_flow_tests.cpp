// The start-up flow with the real TPM event log, Secure Boot query, "dtb="
// loader, initrd loader and seed table: they run in their order, what each
// hands on reaches the hand-over tree and the configuration tables, and a
// late failure gives back what the flow holds and leaves the tables.
#include <string.h>

#include <algorithm>

#include "efi_stub/entry.h"
#include "efi_stub/random_seed.h"
#include "efi_stub/tests/firmware_double_devices.h"
#include "efi_stub/tests/firmware_double_peripherals.h"
#include "efi_stub/tests/main_road_fixture.h"
#include "efi_stub/tpm_event_log.h"
#include "fdt/libfdt.h"

namespace {

EFI_HANDLE const IMAGE_HANDLE = reinterpret_cast<EFI_HANDLE>(0x1000);
EFI_HANDLE const RNG_HANDLE = reinterpret_cast<EFI_HANDLE>(0x3000);
EFI_HANDLE const INITRD_HANDLE = reinterpret_cast<EFI_HANDLE>(0x4000);
EFI_HANDLE const DEVICE_HANDLE = reinterpret_cast<EFI_HANDLE>(0x5000);
EFI_HANDLE const TPM_HANDLE = reinterpret_cast<EFI_HANDLE>(0x7000);
constexpr UINT32 VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr size_t INITRD_SIZE = 8000;

const std::vector<UINT8> INITRD_PATH = {0x04, 0x03, 0x14, 0x00, 0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                                        0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 0x04, 0x00};

// A board's tree as a "dtb=" file: told apart by its root "model".
std::vector<UINT8> board_tree() {
  // Spare room for the edits that follow: libfdt adds properties and nodes inside the buffer and
  // cannot enlarge it.
  std::vector<UINT8> blob(4096);
  fdt_create_empty_tree(blob.data(), static_cast<int>(blob.size()));
  // Offset 0 is the root node. sizeof of the literal counts the closing NUL, which a string
  // property must include.
  fdt_setprop(blob.data(), 0, "model", "board from a file", sizeof("board from a file"));
  fdt_add_subnode(blob.data(), 0, "chosen");
  // Packing lowers the total size from 4096 to what is used. It has to come before the resize,
  // which cuts the file to that size.
  fdt_pack(blob.data());
  blob.resize(fdt_totalsize(blob.data()));
  return blob;
}

class peripherals_flow_test : public main_road_test {
 protected:
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::u16string options = u"console=serial0 dtb=dtbs/board.dtb";
  file_system_double fs{services, DEVICE_HANDLE};
  load_file2_double initrd{services, INITRD_HANDLE, INITRD_PATH};
  rng_double rng{services, RNG_HANDLE};
  tcg2_double tcg2{services, TPM_HANDLE};

  peripherals_flow_test() {
    // An empty crypto-agile log: a bare table.
    tcg2.crypto_agile.status = EFI_SUCCESS;
    tcg2.crypto_agile.bytes.assign(64, 0);
    loaded_image.DeviceHandle = DEVICE_HANDLE;
    loaded_image.LoadOptions = &options[0];
    loaded_image.LoadOptionsSize = static_cast<UINT32>((options.size() + 1) * sizeof(CHAR16));
    services.install_protocol(IMAGE_HANDLE, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    fs.add_file(u"dtbs\\board.dtb", board_tree());
    initrd.initrd.resize(INITRD_SIZE);
    for (size_t i = 0; i < INITRD_SIZE; i++)
      initrd.initrd[i] = static_cast<UINT8>(i ^ (i >> 8));
  }

  EFI_STATUS run() { return run_uefi_image_entry(IMAGE_HANDLE, fw.system_table()); }

  // The steps in the order of the first firmware call (or message) that
  // only each of them makes.
  std::vector<std::string> steps() const {
    static const std::pair<efi_service, const char *> first_call_of[] = {
        {efi_service::AllocatePages, "kernel placement"}, {efi_service::GetEventLog, "TPM event log"},
        {efi_service::GetVariable, "Secure Boot state"},  {efi_service::OpenVolume, "dtb= files"},
        {efi_service::LocateDevicePath, "initrd"},        {efi_service::GetRNG, "random seed"},
        {efi_service::ExitBootServices, "exit"}};
    std::vector<std::string> order;
    auto mark = [&order](const char *step) {
      if (std::find(order.begin(), order.end(), step) == order.end())
        order.push_back(step);
    };
    size_t output = 0;
    for (efi_service service : fw.call_log()) {
      if (service == efi_service::OutputString &&
          fw.output_calls()[output++].find(u"Using DTB from command line") != std::u16string::npos)
        mark("tree source");
      for (const auto &call : first_call_of)
        if (call.first == service)
          mark(call.second);
    }
    return order;
  }
  const void *tpm_table() const { return services.table(TPM_EVENT_LOG_TABLE_GUID); }
};

TEST_F(peripherals_flow_test, steps_run_in_their_order) {
  ASSERT_EQ(run(), EFI_SUCCESS) << console();
  EXPECT_EQ(steps(), (std::vector<std::string>{"kernel placement", "TPM event log", "Secure Boot state",
                                                "dtb= files", "tree source", "initrd", "random seed", "exit"}));
  ASSERT_NE(tpm_table(), nullptr);
  EXPECT_EQ(static_cast<const tpm_event_log_table *>(tpm_table())->log_format, 2u);
}

TEST_F(peripherals_flow_test, file_tree_initrd_and_seed_reach_the_kernel) {
  ASSERT_EQ(run(), EFI_SUCCESS) << console();
  ASSERT_TRUE(boot_core_handover.taken);
  const void *tree = boot_core_handover.tree;
  EXPECT_EQ(tree_string(tree, "/", "model"), "board from a file");
  EXPECT_EQ(tree_string(tree, "/chosen", "bootargs"), "console=serial0 dtb=dtbs/board.dtb");

  // The loader picks the address, so the test reads it back from the tree. The end is exclusive.
  UINT64 start = tree_u64(tree, "/chosen", "tarvo,initrd-start");
  EXPECT_EQ(tree_u64(tree, "/chosen", "tarvo,initrd-end"), start + INITRD_SIZE);
  // Must stop the test here, as the next line dereferences the address.
  ASSERT_NE(start, 0u);
  EXPECT_EQ(memcmp(reinterpret_cast<void *>(static_cast<UINTN>(start)), initrd.initrd.data(), INITRD_SIZE), 0);

  const auto *seed = static_cast<const rng_seed_table *>(services.table(RNG_SEED_TABLE_GUID));
  ASSERT_NE(seed, nullptr);
  // No boot loader table was installed beforehand, so the new one holds only fresh bytes.
  EXPECT_EQ(seed->size, RNG_SEED_FRESH_BYTES);

  std::string text = console();
  EXPECT_NE(text.find("EFI stub: Using DTB from command line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("EFI stub: Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
  EXPECT_EQ(fs.open_handles(), 0u);
}

TEST_F(peripherals_flow_test, secure_boot_keeps_the_files_out) {
  // Secure Boot counts as enabled when SecureBoot is 1 and SetupMode is 0. Both must be set before
  // run().
  services.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
  services.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, VOLATILE, {0});
  ASSERT_EQ(run(), EFI_SUCCESS) << console();
  // The volume itself is not opened, so the file is refused before any access to it.
  EXPECT_EQ(fs.volumes_opened(), 0u);
  // Starts as true so that the check passes only if the lookup clears it.
  bool found = true;
  tree_property(boot_core_handover.tree, "/", "model", &found);
  EXPECT_FALSE(found);
  std::string text = console();
  // One search string for both lines, so it also checks that they follow each other directly.
  EXPECT_NE(text.find("EFI stub: UEFI Secure Boot is enabled.\nEFI stub: ERROR: Ignoring DTB from command line.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("EFI stub: Generating empty DTB\n"), std::string::npos) << text;
}

// The initrd's length as the transfer reports it: its own (0), shorter, or
// longer than its pages.
class initrd_length_test : public peripherals_flow_test, public ::testing::WithParamInterface<UINTN> {};

TEST_P(initrd_length_test, kernel_is_told_of_no_byte_beyond_the_pages) {
  initrd.size_after_transfer = GetParam();
  ASSERT_EQ(run(), EFI_SUCCESS) << console();
  const void *tree = boot_core_handover.tree;
  UINT64 start = tree_u64(tree, "/chosen", "tarvo,initrd-start");
  UINTN length = GetParam() ? std::min<UINTN>(GetParam(), INITRD_SIZE) : INITRD_SIZE;
  EXPECT_EQ(tree_u64(tree, "/chosen", "tarvo,initrd-end"), start + length);
  EXPECT_EQ(services.live_pages().at(start), (INITRD_SIZE + 4095) / 4096);
}

TEST_P(initrd_length_test, a_late_failure_gives_back_files_and_initrd_and_keeps_the_tables) {
  initrd.size_after_transfer = GetParam();
  fw.fail_every_call(efi_service::ExitBootServices, EFI_DEVICE_ERROR);
  EXPECT_TRUE(EFI_ERROR(run()));
  EXPECT_FALSE(boot_core_handover.taken);
  EXPECT_NE(console().find("ERROR: Failed to update FDT and exit boot services\n"), std::string::npos) << console();
  EXPECT_EQ(fw.call_count(efi_service::LoadFile), 2u) << "the initrd was loaded";
  EXPECT_EQ(fs.volumes_opened(), 1u) << "the tree was loaded";
  EXPECT_EQ(services.live_page_count(), 0u) << leaks();
  EXPECT_EQ(services.bad_page_free_count(), 0u);
  EXPECT_EQ(fw.bad_free_count(), 0u);
  // The seed and TPM tables stay installed with their records.
  for (const void *table : std::vector<const void *>{services.table(RNG_SEED_TABLE_GUID), tpm_table()}) {
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(fw.live_pool_blocks().count(const_cast<void *>(table)), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(lengths, initrd_length_test, ::testing::Values(0, 3000, 3 * 4096));

}  // namespace
