// The initrd from the Load File 2 device path, on the firmware double.
#include "efi_stub/initrd.h"

#include <string.h>

#include <algorithm>

#include "efi_stub/boot_options.h"
#include "efi_stub/placement.h"
#include "efi_stub/tests/firmware_double_peripherals.h"
#include "efi_stub/tests/main_road_fixture.h"

namespace {

EFI_HANDLE const INITRD_HANDLE = reinterpret_cast<EFI_HANDLE>(0x4000);
// Not zero, because zero in both outputs means "no initrd" and has to differ from "never written".
constexpr UINT32 UNTOUCHED = 0xDEADBEEF;
// The highest address that the 32-bit outputs can express.
constexpr UINT32 NO_LIMIT = 0xFFFFFFFF;
const char *const LOADED_LINE = "EFI stub: Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path\n";

// The media path as the firmware offers it: vendor-media node with the
// initrd GUID, then the end of the entire path.
const std::vector<UINT8> INITRD_PATH = {0x04, 0x03, 0x14, 0x00, 0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                                        0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 0x04, 0x00};
// Equal to the last four bytes of INITRD_PATH: what remains of the path once the vendor-media node
// has been matched.
const std::vector<UINT8> END_NODE = {0x7F, 0xFF, 0x04, 0x00};

std::vector<UINT8> initrd_bytes(size_t size) {
  std::vector<UINT8> bytes(size);
  // Neighbouring bytes differ (3, 10, 17, ...) and the values wrap at 256, so a copy that is
  // shifted by a few bytes or left unfilled shows up in memcmp.
  for (size_t i = 0; i < size; i++)
    bytes[i] = static_cast<UINT8>(i * 7 + 3);
  return bytes;
}

class initrd_test : public main_road_test {
 protected:
  UINT32 address = UNTOUCHED;
  UINT32 size = UNTOUCHED;
  UINT32 allocated = UNTOUCHED;

  EFI_STATUS load(UINT32 limit) { return load_initrd_by_device_path(&address, &size, &allocated, limit); }
};

// What the caller finds in address and size: the initrd, zeros because there is none, or the old
// values because the load failed. The first two come with EFI_SUCCESS, so the status alone does
// not tell whether an initrd exists.
enum class outputs { loaded, none, untouched };

// The fields from offered to size_after_transfer steer the doubles, and the expected ones are
// checked. EFI_BUFFER_TOO_SMALL is the normal answer to the size query, since that call brings no
// buffer.
struct initrd_case {
  const char *what;
  bool offered;
  efi_service failing_service;  // efi_service::Count: none
  EFI_STATUS failure;
  EFI_STATUS size_query;
  EFI_STATUS transfer;
  UINTN size_after_transfer;  // 0: the initrd's length
  EFI_STATUS expected;
  outputs expected_outputs;
  unsigned expected_load_calls;
};
void PrintTo(const initrd_case &c, std::ostream *out) { *out << c.what; }

constexpr efi_service NONE = efi_service::Count;
// Deliberately no multiple of 4096: 5000 bytes need two pages, so rounding down would be noticed.
constexpr UINTN INITRD_SIZE = 5000;

class initrd_case_test : public initrd_test, public ::testing::WithParamInterface<initrd_case> {};

TEST_P(initrd_case_test, loads_or_reports) {
  const initrd_case &c = GetParam();
  load_file2_double load_file(services, INITRD_HANDLE, INITRD_PATH, c.offered);
  load_file.initrd = initrd_bytes(INITRD_SIZE);
  load_file.size_query_status = c.size_query;
  load_file.transfer_status = c.transfer;
  load_file.size_after_transfer = c.size_after_transfer;
  if (c.failing_service != NONE)
    fw.fail_nth_call(c.failing_service, 1, c.failure);

  EXPECT_EQ(load(NO_LIMIT), c.expected);

  switch (c.expected_outputs) {
    case outputs::loaded: {
      // What the transfer reports, but nothing beyond the pages.
      UINT32 expected_size = c.size_after_transfer ? std::min<UINTN>(c.size_after_transfer, INITRD_SIZE) : INITRD_SIZE;
      EXPECT_EQ(size, expected_size);
      EXPECT_EQ(allocated, INITRD_SIZE);
      ASSERT_NE(address, 0u);
      EXPECT_EQ(memcmp(reinterpret_cast<void *>(address), load_file.initrd.data(), expected_size), 0);
      ASSERT_EQ(services.live_pages().count(address), 1u);
      EXPECT_EQ(services.live_pages().at(address), 2u);
      EXPECT_EQ(console(), LOADED_LINE);
      break;
    }
    case outputs::none:
      EXPECT_EQ(address, 0u);
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(allocated, 0u);
      break;
    case outputs::untouched:
      EXPECT_EQ(address, UNTOUCHED);
      EXPECT_EQ(size, UNTOUCHED);
      EXPECT_EQ(allocated, UNTOUCHED);
      break;
  }
  if (c.expected_outputs != outputs::loaded) {
    EXPECT_EQ(console(), "");
    EXPECT_EQ(services.live_page_count(), 0u) << leaks();
  }
  EXPECT_EQ(services.bad_page_free_count(), 0u);
  EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();

  // What the protocol saw: the path as the firmware left it after the
  // match, no boot policy, the size query without a buffer first.
  ASSERT_EQ(load_file.load_calls().size(), c.expected_load_calls);
  for (const auto &call : load_file.load_calls()) {
    EXPECT_EQ(call.remaining_path, END_NODE);
    EXPECT_EQ(call.boot_policy, FALSE);
  }
  if (c.expected_load_calls > 0) {
    EXPECT_EQ(load_file.load_calls()[0].buffer, nullptr);
    EXPECT_EQ(load_file.load_calls()[0].size, 0u);
  }
  if (c.expected_load_calls > 1) {
    EXPECT_EQ(load_file.load_calls()[1].size, INITRD_SIZE);
    EXPECT_NE(load_file.load_calls()[1].buffer, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, initrd_case_test,
    ::testing::Values(
        initrd_case{"loaded", true, NONE, 0, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_SUCCESS, outputs::loaded, 2},
        initrd_case{"shorter after the transfer", true, NONE, 0, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 4100,
                    EFI_SUCCESS, outputs::loaded, 2},
        initrd_case{"longer after the transfer: cut to the pages", true, NONE, 0, EFI_BUFFER_TOO_SMALL,
                    EFI_SUCCESS, 3 * 4096 + 1, EFI_SUCCESS, outputs::loaded, 2},
        initrd_case{"nothing offers the path", false, NONE, 0, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_SUCCESS,
                    outputs::none, 0},
        initrd_case{"path look-up fails otherwise", true, efi_service::LocateDevicePath, EFI_OUT_OF_RESOURCES,
                    EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_OUT_OF_RESOURCES, outputs::untouched, 0},
        initrd_case{"protocol not found on the handle", true, efi_service::HandleProtocol, EFI_NOT_FOUND,
                    EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_SUCCESS, outputs::none, 0},
        initrd_case{"protocol look-up fails otherwise", true, efi_service::HandleProtocol, EFI_DEVICE_ERROR,
                    EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_DEVICE_ERROR, outputs::untouched, 0},
        initrd_case{"size query answers success", true, NONE, 0, EFI_SUCCESS, EFI_SUCCESS, 0, EFI_LOAD_ERROR,
                    outputs::untouched, 1},
        initrd_case{"size query fails", true, NONE, 0, EFI_DEVICE_ERROR, EFI_SUCCESS, 0, EFI_LOAD_ERROR,
                    outputs::untouched, 1},
        initrd_case{"no pages below the limit", true, efi_service::AllocatePages, EFI_NOT_FOUND,
                    EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_SUCCESS, outputs::none, 1},
        initrd_case{"out of pages", true, efi_service::AllocatePages, EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL,
                    EFI_SUCCESS, 0, EFI_OUT_OF_RESOURCES, outputs::untouched, 1},
        initrd_case{"transfer fails: pages freed", true, NONE, 0, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, 0,
                    EFI_LOAD_ERROR, outputs::untouched, 2},
        // A failed transfer may write any size back; the pages go back at the
        // size they were taken for.
        initrd_case{"transfer fails with another size", true, NONE, 0, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR,
                    3 * 4096 + 1, EFI_LOAD_ERROR, outputs::untouched, 2}));

TEST_F(initrd_test, asks_the_firmware_with_the_initrd_media_path) {
  load_file2_double load_file(services, INITRD_HANDLE, INITRD_PATH, false);
  ASSERT_EQ(load(NO_LIMIT), EFI_SUCCESS);
  ASSERT_EQ(load_file.located_paths().size(), 1u);
  EXPECT_EQ(load_file.located_paths()[0], INITRD_PATH);
}

TEST_F(initrd_test, pages_end_below_the_limit) {
  load_file2_double load_file(services, INITRD_HANDLE, INITRD_PATH);
  load_file.initrd = initrd_bytes(INITRD_SIZE);
  EFI_STATUS status = load(0x68000000);
  ASSERT_EQ(services.allocate_pages_calls().size(), 1u);
  const auto &call = services.allocate_pages_calls()[0];
  EXPECT_EQ(call.type, AllocateMaxAddress);
  EXPECT_EQ(call.memory_type, EfiLoaderData);
  EXPECT_EQ(call.pages, 2u);
  EXPECT_EQ(call.address, 0x67FFFFFFu);
  // Host memory may or may not lie below; either way nothing reaches past.
  if (status == EFI_SUCCESS && address != 0) {
    EXPECT_LE(static_cast<UINT64>(address) + size, 0x68000000u);
  }
}

TEST_F(initrd_test, quiet_hides_the_loaded_line) {
  load_file2_double load_file(services, INITRD_HANDLE, INITRD_PATH);
  load_file.initrd = initrd_bytes(10);
  log_level = 4;
  ASSERT_EQ(load(NO_LIMIT), EFI_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(console(), "");
  free_pages_span(size, address);
}

TEST_F(initrd_test, refuses_missing_outputs) {
  load_file2_double load_file(services, INITRD_HANDLE, INITRD_PATH);
  EXPECT_EQ(load_initrd_by_device_path(nullptr, &size, &allocated, NO_LIMIT), EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_by_device_path(&address, nullptr, &allocated, NO_LIMIT), EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_by_device_path(&address, &size, nullptr, NO_LIMIT), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.call_log().empty());
}

}  // namespace
