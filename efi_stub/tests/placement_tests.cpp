// Kernel placement and the page helpers.
#include "efi_stub/placement.h"

#include "efi_stub/boot_options.h"

#include "efi_stub/tests/main_road_fixture.h"

namespace {

// Checks kernel placement and the page helpers against a memory map built by each test. The
// constructor empties the map, so only regions a test adds can be used, and they must be added
// before the call. Results are compared with the recorded AllocatePages and FreePages calls and
// with the pages still live afterwards. Region lengths are counted in 4096-byte pages, while the
// sizes given to the helpers are in bytes.
class placement_test : public main_road_test {
 protected:
  placement_test() { services.regions().clear(); }
};

// One allocation of 0x2200000 bytes starts at region_start. It is split into a head given back,
// the 0x2000000 bytes kept, and a tail given back, so head_freed + tail_bytes is 0x200000 in each
// case.
struct placement_case {
  UINT64 region_start;
  // A 2 MiB boundary. The reservation starts 0x3000 above it and the image 0x8000 above it.
  UINT32 kernel_base;
  UINT32 head_freed;  // bytes freed at the allocation, 0 for none
  UINT32 tail_start;
  UINT32 tail_bytes;
  bool moved_up;      // the "Free memory starts" line
};

void PrintTo(const placement_case &c, std::ostream *out) { *out << std::hex << c.region_start; }

class place_kernel_image_test : public placement_test,
                                public ::testing::WithParamInterface<placement_case> {};

TEST_P(place_kernel_image_test, settles_base_and_returns_head_and_tail) {
  const placement_case &c = GetParam();
  log_level = 10;  // the DEBUG line too
  // 0x10000 pages are 256 MiB, well above the need, so the allocation begins at the start of the
  // region.
  services.add_region(EfiConventionalMemory, c.region_start, 0x10000);

  UINT32 image = 0, reserve = 0, size = 0;
  ASSERT_EQ(place_kernel_image(&image, &reserve, &size), EFI_SUCCESS);

  EXPECT_EQ(reserve, c.kernel_base + 0x3000);
  EXPECT_EQ(size, 0x2000000u);
  EXPECT_EQ(image, c.kernel_base + 0x8000);

  // The head is expected before the tail. In the first case that is 0x3000 / 4096 = 3 pages, then
  // 0x1FD000 / 4096 = 509 pages.
  std::vector<firmware_services_double::free_pages_call> expected;
  // With no head there must be no call at all, not a call for 0 pages.
  if (c.head_freed)
    expected.push_back({c.region_start, c.head_freed / 4096});
  expected.push_back({c.tail_start, c.tail_bytes / 4096});
  const auto &frees = services.free_pages_calls();
  // Fatal on a mismatch, since the loop below indexes both lists by the same count.
  ASSERT_EQ(frees.size(), expected.size());
  for (size_t i = 0; i < frees.size(); i++) {
    EXPECT_EQ(frees[i].address, expected[i].address) << i;
    EXPECT_EQ(frees[i].pages, expected[i].pages) << i;
  }
  EXPECT_EQ(services.bad_page_free_count(), 0u);

  // What stays is exactly the reservation.
  ASSERT_EQ(services.live_pages().size(), 1u);
  EXPECT_EQ(services.live_pages().begin()->first, reserve);
  EXPECT_EQ(services.live_pages().begin()->second, 0x2000000u / 4096);
  EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();

  // The line is printed only when the base lies above the start of the allocation. In the second
  // case the base is below it, so nothing is printed.
  EXPECT_EQ(console_has("Free memory starts at"), c.moved_up) << console();
  char debug[128];
  snprintf(debug, sizeof debug, "DEBUG: image addr == 0x%x, reserve_addr == 0x%x\n", image, reserve);
  EXPECT_TRUE(console_has(debug)) << console();
}

// Traced for the last case: 0x40004000 rounds up to base 0x40200000, so the reservation runs from
// 0x40203000 to 0x42203000. Below it 0x40203000 - 0x40004000 = 0x1FF000 bytes go back, and above
// it the 0x1000 up to the end of the allocation at 0x42204000.
INSTANTIATE_TEST_SUITE_P(
    allocation_addresses, place_kernel_image_test,
    ::testing::Values(
        // On a 2 MiB boundary: 0x3000 below the reservation go back.
        placement_case{0x40000000, 0x40000000, 0x3000, 0x42003000, 0x1FD000, false},
        // Exactly 0x3000 above: rounded down, nothing below to give back.
        placement_case{0x40003000, 0x40000000, 0, 0x42003000, 0x200000, false},
        // One page more: rounded up to the next boundary.
        placement_case{0x40004000, 0x40200000, 0x1FF000, 0x42203000, 0x1000, true}));

TEST_F(placement_test, kernel_placement_fails_when_no_region_is_large_enough) {
  // The need is 0x2200000 / 4096 = 8704 pages, the 32 MiB reservation plus 2 MiB to align within.
  // This region has 8703.
  services.add_region(EfiConventionalMemory, 0x40000000, 0x2200000 / 4096 - 1);
  // Large, but not conventional memory.
  services.add_region(EfiBootServicesData, 0x50000000, 0x10000);
  services.add_region(EfiReservedMemoryType, 0x60000000, 0x10000);

  // Recognisable values, to show that a failed call leaves its output alone.
  UINT32 image = 0xAAAA, reserve = 0xBBBB, size = 0xCCCC;
  EXPECT_EQ(place_kernel_image(&image, &reserve, &size), EFI_NOT_FOUND);
  EXPECT_TRUE(console_has("ERROR: Unable to allocate memory for uncompressed kernel.\n")) << console();
  EXPECT_EQ(image, 0xAAAAu);
  // The map alone rules the regions out, so the firmware is not even asked.
  EXPECT_EQ(services.allocate_pages_calls().size(), 0u);
  EXPECT_EQ(leaks(), "");
}

// The map is searched in the order given here. address counts only when status is EFI_SUCCESS.
struct fit_case {
  const char *what;
  std::vector<firmware_services_double::region> map;
  UINT32 size, alignment, minimum;
  EFI_STATUS status;
  UINT32 address;
};

void PrintTo(const fit_case &c, std::ostream *out) { *out << c.what; }

class alloc_pages_above_test : public placement_test, public ::testing::WithParamInterface<fit_case> {};

TEST_P(alloc_pages_above_test, first_fit) {
  const fit_case &c = GetParam();
  services.regions() = c.map;
  UINT32 address = 0xDEAD;
  EXPECT_EQ(alloc_pages_above(c.size, c.alignment, &address, c.minimum), c.status);
  // On failure the caller's variable must keep its old value.
  EXPECT_EQ(address, c.status == EFI_SUCCESS ? c.address : 0xDEADu);
  // Only the allocation stays: the map buffer is freed either way.
  EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();
  EXPECT_EQ(services.live_pages().size(), c.status == EFI_SUCCESS ? 1u : 0u);
}

// Three cases turn on arithmetic. With 1 MiB alignment 0x20001000 rounds up to 0x20100000, which
// leaves 0x1000 bytes before the region ends at 0x20101000, too few for 0x80000. The minimum
// 0x20050001 rounds up to the next page, 0x20051000. At the 4 GiB limit, 0xFFFF0000 + 0x10000 ends
// exactly on it and is accepted, while 0xFFFF8000 + 0x10000 ends 0x8000 past it and is refused.
INSTANTIATE_TEST_SUITE_P(
    regions, alloc_pages_above_test,
    ::testing::Values(
        fit_case{"other memory types are never used",
                 {{EfiLoaderData, 0x10000000, 0x10000, 0}, {EfiConventionalMemory, 0x20000000, 0x10, 0}},
                 0x10000, 4096, 0, EFI_SUCCESS, 0x20000000},
        fit_case{"an alignment of 0 is taken as 4096", {{EfiConventionalMemory, 0x20001000, 0x10, 0}},
                 0x1000, 0, 0, EFI_SUCCESS, 0x20001000},
        fit_case{"an alignment below 4096 is taken as 4096", {{EfiConventionalMemory, 0x20001000, 0x10, 0}},
                 0x1000, 16, 0, EFI_SUCCESS, 0x20001000},
        fit_case{"a region too short once aligned is skipped",
                 {{EfiConventionalMemory, 0x20001000, 0x100, 0}, {EfiConventionalMemory, 0x30000000, 0x100, 0}},
                 0x80000, 0x100000, 0, EFI_SUCCESS, 0x30000000},
        fit_case{"the minimum moves the candidate up", {{EfiConventionalMemory, 0x20000000, 0x100, 0}}, 0x1000,
                 4096, 0x20050001, EFI_SUCCESS, 0x20051000},
        fit_case{"a region above 4 GiB is skipped",
                 {{EfiConventionalMemory, 0x140000000ull, 0x10000, 0}, {EfiConventionalMemory, 0x20000000, 0x10, 0}},
                 0x1000, 4096, 0, EFI_SUCCESS, 0x20000000},
        fit_case{"a region across 4 GiB is used below it", {{EfiConventionalMemory, 0xFFFF0000, 0x100, 0}},
                 0x10000, 4096, 0, EFI_SUCCESS, 0xFFFF0000},
        fit_case{"a fit that would reach past 4 GiB is refused", {{EfiConventionalMemory, 0xFFFF8000, 0x100, 0}},
                 0x10000, 4096, 0, EFI_NOT_FOUND, 0},
        fit_case{"no fit at all", {{EfiConventionalMemory, 0x20000000, 0x1, 0}}, 0x2000, 4096, 0, EFI_NOT_FOUND,
                 0}));

TEST_F(placement_test, refused_allocation_moves_on_to_the_next_region) {
  services.add_region(EfiConventionalMemory, 0x20000000, 0x10);
  services.add_region(EfiConventionalMemory, 0x30000000, 0x10);
  // Only the first request is refused, although its region looks free in the map.
  fw.fail_nth_call(efi_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  UINT32 address = 0;
  ASSERT_EQ(alloc_pages_above(0x1000, 4096, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x30000000u);
  // The refused region was not tried again at another address.
  ASSERT_EQ(services.allocate_pages_calls().size(), 2u);
  EXPECT_EQ(services.allocate_pages_calls()[0].address, 0x20000000u);
  // AllocateAddress asks for exactly this address, so the choice is made by the map search and not
  // by the firmware.
  EXPECT_EQ(services.allocate_pages_calls()[0].type, AllocateAddress);
  EXPECT_EQ(services.allocate_pages_calls()[0].memory_type, EfiLoaderData);
}

TEST_F(placement_test, failed_map_fetch_is_returned) {
  services.add_region(EfiConventionalMemory, 0x20000000, 0x10);
  // Fails each time, so fetching the map again cannot help. The status must come back unchanged.
  fw.fail_every_call(efi_service::GetMemoryMap, EFI_DEVICE_ERROR);
  UINT32 address = 0xDEAD;
  EXPECT_EQ(alloc_pages_above(0x1000, 4096, &address, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(address, 0xDEADu);
  EXPECT_EQ(leaks(), "");
}

TEST_F(placement_test, alloc_pages_below_asks_for_the_last_whole_page_under_the_maximum) {
  // highest is the last byte of the last page that lies wholly at or under maximum. For 0x1FFE the
  // page at 0x1000 lacks its final byte, so the limit drops to 0xFFF; 0x1FFF completes that page.
  // For 0xFFFFFFFF the limit must stay put, where a 32-bit maximum + 1 would wrap to 0.
  struct { UINT32 maximum; UINT64 highest; UINT32 size; UINTN pages; } cases[] = {
      {0x1FFE, 0xFFF, 1, 1},
      {0x1FFF, 0x1FFF, 4096, 1},
      {0xFFFFFFFF, 0xFFFFFFFF, 4097, 2},
  };
  // The request is recorded even when it is refused, so the arguments can be checked without using
  // up memory.
  fw.fail_every_call(efi_service::AllocatePages, EFI_NOT_FOUND);
  for (const auto &c : cases) {
    UINT32 address = 0xDEAD;
    EXPECT_EQ(alloc_pages_below(c.size, &address, c.maximum), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0xDEADu);
    const auto &call = services.allocate_pages_calls().back();
    EXPECT_EQ(call.type, AllocateMaxAddress);
    EXPECT_EQ(call.memory_type, EfiLoaderData);
    EXPECT_EQ(call.address, c.highest) << c.maximum;
    EXPECT_EQ(call.pages, c.pages) << c.size;
  }
  fw.clear_faults();
  UINT32 address = 0;
  ASSERT_EQ(alloc_pages_below(0x3000, &address, 0xFFFFFFFF), EFI_SUCCESS);
  // 0x3000 bytes are 3 pages. at() throws if the returned address is not the start of a live
  // allocation.
  EXPECT_EQ(services.live_pages().at(address), 3u);
}

TEST_F(placement_test, free_pages_span_frees_the_pages_that_cover_the_range) {
  // Sizes round up to whole pages, so 4097 bytes need 2. A size of 0 must make no call.
  struct { UINT32 size; size_t calls; UINTN pages; } cases[] = {{0, 0, 0}, {1, 1, 1}, {4096, 1, 1}, {4097, 1, 2}};
  fw.fail_every_call(efi_service::FreePages, EFI_NOT_FOUND);
  for (const auto &c : cases) {
    // The record grows over the loop, so each case counts only its own calls.
    size_t before = services.free_pages_calls().size();
    free_pages_span(c.size, 0x20000000);
    ASSERT_EQ(services.free_pages_calls().size() - before, c.calls) << c.size;
    // With size 0 there is no new entry, and back() on the empty list would be undefined.
    if (c.calls) {
      EXPECT_EQ(services.free_pages_calls().back().address, 0x20000000u);
      EXPECT_EQ(services.free_pages_calls().back().pages, c.pages) << c.size;
    }
  }
}

}  // namespace
