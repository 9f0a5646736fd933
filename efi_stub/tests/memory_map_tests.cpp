// Fetching the memory map, leaving boot services, and the exit callback.
#include "efi_stub/memory_map.h"

#include "efi_stub/boot_options.h"
#include "efi_stub/entry.h"
#include "efi_stub/tests/main_road_fixture.h"
#include "fdt/libfdt.h"

namespace {

struct fetch_result {
  EFI_STATUS status;
  EFI_MEMORY_DESCRIPTOR *map = nullptr;
  // The 0xAAAA marks show whether a fetch wrote a field or left it alone.
  UINTN map_size = 0xAAAA, desc_size = 0xAAAA, map_key = 0xAAAA, buffer_size = 0xAAAA;
  UINT32 desc_version = 0xAAAA;
};

fetch_result fetch(bool with_key_and_version = true) {
  fetch_result r;
  memory_map_request request = {&r.map, &r.map_size, &r.desc_size,
                                with_key_and_version ? &r.desc_version : nullptr,
                                with_key_and_version ? &r.map_key : nullptr, &r.buffer_size};
  r.status = fetch_memory_map(&request);
  return r;
}

using answer = firmware_services_double::scripted_map_answer;

class fetch_memory_map_test : public main_road_test {};

TEST_F(fetch_memory_map_test, first_buffer_holds_32_descriptors_of_40_bytes_and_keeps_8_spare) {
  // Map: 1 region of 48 bytes; 1280 - 48 leaves far more than 8 spare.
  fetch_result r = fetch();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // A single entry means the first offer, 32 * 40 = 1280 bytes, was accepted without a second
  // GetMemoryMap call. buffer_size reports this capacity, while map_size reports the 48 bytes in
  // use.
  EXPECT_EQ(services.offered_map_sizes(), std::vector<UINTN>{1280});
  EXPECT_EQ(r.buffer_size, 1280u);
  EXPECT_EQ(r.map_size, 48u);
  EXPECT_EQ(r.desc_size, 48u);
  EXPECT_EQ(r.map_key, services.map_key());
  EXPECT_EQ(r.desc_version, 1u);
  ASSERT_EQ(fw.live_pool_count(), 1u);
  // On success the map is a live pool block that now belongs to the caller.
  EXPECT_EQ(fw.live_pool_blocks().begin()->first, r.map);
  EXPECT_EQ(fw.live_pool_blocks().begin()->second.type, EfiLoaderData);
  EXPECT_EQ(r.map->PhysicalStart, STANDARD_RAM_START);
}

TEST_F(fetch_memory_map_test, buffer_growth) {
  struct growth_case {
    const char *what;
    std::vector<answer> answers;
    std::vector<UINTN> offered;  // buffer sizes offered, call by call
    EFI_STATUS status;
  };
  const growth_case cases[] = {
      {"too small: the firmware's size plus 8 of its descriptors",
       {{EFI_BUFFER_TOO_SMALL, 3000, 48}, {EFI_SUCCESS, 48, 48}}, {1280, 3384}, EFI_SUCCESS},
      {"too small without a descriptor size: exactly the firmware's size",
       {{EFI_BUFFER_TOO_SMALL, 3000, 0}, {EFI_SUCCESS, 48, 48}}, {1280, 3000}, EFI_SUCCESS},
      {"7 descriptors of room left: grown by 8",
       {{EFI_SUCCESS, 1280 - 7 * 40, 40}, {EFI_SUCCESS, 48, 48}}, {1280, 1280 - 7 * 40 + 8 * 40}, EFI_SUCCESS},
      {"8 descriptors of room left: accepted", {{EFI_SUCCESS, 1280 - 8 * 40, 40}}, {1280}, EFI_SUCCESS},
      {"an error with too little room is retried, not returned",
       {{EFI_DEVICE_ERROR, 1280 - 2 * 40, 40}, {EFI_SUCCESS, 48, 48}}, {1280, 1280 - 2 * 40 + 8 * 40},
       EFI_SUCCESS},
      {"an error with room to spare is returned", {{EFI_DEVICE_ERROR, 80, 40}}, {1280}, EFI_DEVICE_ERROR},
      {"no descriptor size with a map: refused", {{EFI_SUCCESS, 80, 0}}, {1280}, EFI_LOAD_ERROR},
      {"no descriptor size with an error: that error", {{EFI_DEVICE_ERROR, 80, 0}}, {1280}, EFI_DEVICE_ERROR},
      {"descriptors smaller than the layout: refused", {{EFI_SUCCESS, 80, 24}}, {1280}, EFI_LOAD_ERROR},
      {"a map larger than the buffer offered: refused", {{EFI_SUCCESS, 1280 + 48, 48}}, {1280}, EFI_LOAD_ERROR},
  };
  for (const growth_case &c : cases) {
    SCOPED_TRACE(c.what);
    services.scripted_map_answers = c.answers;
    size_t first_call = services.offered_map_sizes().size();
    fetch_result r = fetch();
    EXPECT_EQ(r.status, c.status);
    std::vector<UINTN> offered(services.offered_map_sizes().begin() + first_call,
                               services.offered_map_sizes().end());
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(fw.live_pool_count(), c.status == EFI_SUCCESS ? 1u : 0u) << leaks();
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(r.buffer_size, c.offered.back());
      EXPECT_NE(r.desc_size, 0u);
      fw.free_pool(r.map);
    } else {
      EXPECT_EQ(r.map, nullptr);
      EXPECT_EQ(r.map_key, 0xAAAAu);
    }
    EXPECT_EQ(fw.bad_free_count(), 0u);
  }
}

TEST_F(fetch_memory_map_test, absent_key_and_version_are_not_written) {
  // Null pointers for the key and the version are valid requests; the map, its sizes and the
  // buffer size still need a place to go.
  UINTN map_size = 0, desc_size = 0, buffer_size = 0;
  EFI_MEMORY_DESCRIPTOR *map = nullptr;
  memory_map_request request = {&map, &map_size, &desc_size, nullptr, nullptr, &buffer_size};
  ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
  EXPECT_NE(map, nullptr);
  fw.free_pool(map);
}

TEST_F(fetch_memory_map_test, pool_failure_is_returned_with_nothing_allocated) {
  fw.fail_nth_call(efi_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fetch().status, EFI_OUT_OF_RESOURCES);
  // This fetch is told that its buffer is too small, so it has to give that buffer up before
  // asking for a larger one. An allocation failure must neither leak a block nor free one twice.
  services.scripted_map_answers = {{EFI_BUFFER_TOO_SMALL, 3000, 48}};
  fw.fail_nth_call(efi_service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fetch().status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(leaks(), "");
  EXPECT_EQ(fw.bad_free_count(), 0u);
}

// ---- leave_boot_services ----

struct exit_run {
  EFI_MEMORY_DESCRIPTOR *map = nullptr;
  UINTN map_size = 0, desc_size = 0, map_key = 0, buffer_size = 0;
  UINT32 desc_version = 0;
  // The request points at members of this same object. A copy of an exit_run would still write
  // into the original, so runs are passed by reference.
  memory_map_request request{&map, &map_size, &desc_size, &desc_version, &map_key, &buffer_size};
  std::vector<UINTN> keys_seen;  // map key at each callback run
  std::vector<EFI_STATUS> callback_answers;
};

// Plays the caller's part during the exit. It notes the key that is current at this moment, then
// takes the next scripted answer from the front of the list; once the list is empty it reports
// success. With {EFI_SUCCESS, EFI_LOAD_ERROR} the first run passes and the run after a stale key
// fails.
EFI_STATUS recording_callback(memory_map_request *request, void *context) {
  exit_run *run = static_cast<exit_run *>(context);
  run->keys_seen.push_back(*request->map_key);
  if (run->callback_answers.empty())
    return EFI_SUCCESS;
  EFI_STATUS status = run->callback_answers.front();
  run->callback_answers.erase(run->callback_answers.begin());
  return status;
}

// The PCI bus-master stop as the exit sees it: a mark in the double's call
// log.
unsigned pci_stops = 0;

}  // namespace

// Defined outside the unnamed namespace because the stub's code links against this name. Entering
// the double as efi_service::Other puts the stop into the same log as the firmware calls, so their
// order can be checked.
extern "C" void stop_pci_bus_mastering(void) {
  EFI_STATUS ignored;
  pci_stops++;
  firmware_double::current()->enter(efi_service::Other, &ignored);
}

namespace {

class leave_boot_services_test : public main_road_test {
 protected:
  // The run supplies the request and is also the callback's context, so the recorded keys land in
  // the object the test inspects.
  EFI_STATUS leave(exit_run &run) {
    return leave_boot_services(reinterpret_cast<EFI_HANDLE>(0x1234), &run.request, &run, recording_callback);
  }
};

TEST_F(leave_boot_services_test, exits_with_the_key_of_the_map_the_callback_saw) {
  exit_run run;
  ASSERT_EQ(leave(run), EFI_SUCCESS);
  EXPECT_TRUE(services.boot_services_exited());
  EXPECT_EQ(run.keys_seen.size(), 1u);
  // Once the exit has succeeded, no boot service may be called again, not even to free the map.
  EXPECT_EQ(services.calls_after_exit(), 0u);
  // The exit-time map stays for the kernel.
  EXPECT_EQ(fw.live_pool_count(), 1u);
  EXPECT_EQ(fw.live_pool_blocks().begin()->first, run.map);
}

TEST_F(leave_boot_services_test, one_retry_into_the_same_buffer_after_a_stale_key) {
  services.stale_exits = 1;
  exit_run run;
  ASSERT_EQ(leave(run), EFI_SUCCESS);
  ASSERT_EQ(run.keys_seen.size(), 2u);
  // The retry cannot reuse the first key: the map has changed, so it is fetched again and the
  // callback runs again on the new contents.
  EXPECT_NE(run.keys_seen[0], run.keys_seen[1]);
  // A new allocation could itself change the map and make the next key stale. The retry therefore
  // depends on the room for 8 descriptors that the first fetch left in the buffer.
  EXPECT_EQ(fw.call_count(efi_service::AllocatePool), 1u);
  EXPECT_EQ(fw.live_pool_count(), 1u);
  EXPECT_EQ(services.offered_map_sizes().back(), run.buffer_size);
  // The refetched map holds the firmware's new region.
  EXPECT_EQ(run.map_size, services.map_bytes());
}

TEST_F(leave_boot_services_test, pci_bus_mastering_stops_before_the_map_is_fetched_when_asked) {
  for (UINT8 flag : {0, 1}) {
    pci_stops = 0;
    pci_dma_disable_at_exit = flag;
    // Both passes share one log, and the map of the first pass stays allocated, so the position is
    // noted before each pass.
    size_t first = fw.call_log().size();
    exit_run run;
    services.stale_exits = 1;  // the retry stops nothing again
    EXPECT_EQ(leave(run), EFI_SUCCESS);
    // The count equals the flag although the stale key forces a second attempt: the stop runs
    // once, ahead of the first fetch, and is not part of the retry.
    EXPECT_EQ(pci_stops, flag);
    if (flag) {
      // The stop is the very first call, ahead even of the allocation of the map buffer.
      EXPECT_EQ(fw.call_log()[first], efi_service::Other);
      EXPECT_EQ(fw.call_log()[first + 1], efi_service::AllocatePool);
    }
  }
}

// Each row breaks one step of the first or second attempt. The callbacks column counts the
// attempts that got as far as a usable map: a failed fetch gives 0, a failed refetch after one
// stale key gives 1. pool_left turns from 0 to 1 at the first ExitBootServices call, since after
// that the buffer is no longer freed. Rows with nth = 0 inject no firmware fault, and their
// failing column is then not used.
TEST_F(leave_boot_services_test, failures) {
  struct failure_case {
    const char *what;
    unsigned stale_exits;
    std::vector<EFI_STATUS> callback_answers;
    efi_service failing;
    unsigned nth;
    EFI_STATUS fault;
    EFI_STATUS status;
    unsigned callbacks;
    size_t pool_left;  // the map buffer stays once ExitBootServices was tried
  };
  const failure_case cases[] = {
      {"fetch fails", 0, {}, efi_service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0, 0},
      {"first callback fails", 0, {EFI_LOAD_ERROR}, efi_service::Other, 0, 0, EFI_LOAD_ERROR, 1, 0},
      {"exit fails otherwise than with a stale key", 0, {}, efi_service::ExitBootServices, 1, EFI_DEVICE_ERROR,
       EFI_DEVICE_ERROR, 1, 1},
      {"stale twice: no third attempt", 2, {}, efi_service::Other, 0, 0, EFI_INVALID_PARAMETER, 2, 1},
      {"retry's map fetch fails", 1, {}, efi_service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 1, 1},
      {"retry's callback fails", 1, {EFI_SUCCESS, EFI_LOAD_ERROR}, efi_service::Other, 0, 0, EFI_LOAD_ERROR, 2, 1},
      {"retry's exit fails", 1, {}, efi_service::ExitBootServices, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 2, 1},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fault armed by an earlier row must not fire in this one.
    firmware_double::current()->clear_faults();
    services.stale_exits = c.stale_exits;
    if (c.nth)
      fw.fail_nth_call(c.failing, c.nth, c.fault);
    // Rows that reach the exit leave their buffer allocated, so just the growth within this row is
    // compared.
    size_t pool_before = fw.live_pool_count();
    exit_run run;
    run.callback_answers = c.callback_answers;
    EXPECT_EQ(leave(run), c.status);
    EXPECT_EQ(run.keys_seen.size(), c.callbacks);
    EXPECT_FALSE(services.boot_services_exited());
    EXPECT_EQ(fw.live_pool_count() - pool_before, c.pool_left);
    EXPECT_EQ(fw.bad_free_count(), 0u);
  }
}

TEST_F(leave_boot_services_test, retry_map_that_cannot_be_walked_is_refused) {
  struct refetch_case {
    const char *what;
    answer refetch;
  };
  const refetch_case cases[] = {
      {"no descriptor size", {EFI_SUCCESS, 96, 0}},
      {"descriptors smaller than the layout", {EFI_SUCCESS, 96, 24}},
      {"a map larger than its buffer", {EFI_SUCCESS, 1280 + 48, 48}},
  };
  for (const refetch_case &c : cases) {
    SCOPED_TRACE(c.what);
    services.stale_exits = 1;
    // The first fetch as usual, then the refetch.
    services.scripted_map_answers = {{EFI_SUCCESS, 48, 48}, c.refetch};
    unsigned exits_before = fw.call_count(efi_service::ExitBootServices);
    exit_run run;
    EXPECT_EQ(leave(run), EFI_LOAD_ERROR);
    EXPECT_EQ(run.keys_seen.size(), 1u);
    EXPECT_EQ(fw.call_count(efi_service::ExitBootServices) - exits_before, 1u);
    fw.free_pool(run.map);
  }
}

// ---- Runtime virtual addresses ----

class runtime_map_test : public main_road_test {
 protected:
  // Larger than the 40-byte struct, so code that steps by sizeof would land in the wrong place.
  static constexpr UINTN desc_size = 48;
  std::vector<UINT8> map_bytes;
  std::vector<UINT8> virtual_bytes;
  UINT32 count = 0xAAAA;

  void make_map(const std::vector<firmware_services_double::region> &regions) {
    // The 0xEE bytes remain in the 8 bytes behind each 40-byte struct, which lets a comparison
    // over desc_size show whether the tail was copied too. The 0x1111 set below as VirtualStart
    // marks a descriptor that was not given an address.
    map_bytes.assign(regions.size() * desc_size, 0xEE);
    for (size_t i = 0; i < regions.size(); i++) {
      EFI_MEMORY_DESCRIPTOR *d = descriptor_in(map_bytes.data(), desc_size, i);
      *d = EFI_MEMORY_DESCRIPTOR{regions[i].type, regions[i].start, 0x1111, regions[i].pages, regions[i].attribute};
    }
    virtual_bytes.assign(map_bytes.size(), 0);
  }
  // The capacity is in bytes, not in descriptors, and can be set below the real size of
  // virtual_bytes to test the limit.
  EFI_STATUS assign(UINT32 capacity) {
    return assign_runtime_virtual_addresses(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map_bytes.data()),
                                            static_cast<UINT32>(map_bytes.size()), desc_size,
                                            reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(virtual_bytes.data()),
                                            capacity, &count);
  }
  EFI_MEMORY_DESCRIPTOR *in_map(size_t i) { return descriptor_in(map_bytes.data(), desc_size, i); }
  EFI_MEMORY_DESCRIPTOR *in_virtual(size_t i) { return descriptor_in(virtual_bytes.data(), desc_size, i); }
};

constexpr UINT64 RT = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

// Small regions are placed at 64 KiB steps and keep their offset within 64 KiB, so 0x3F012000 goes
// to 0x20002000 and the next free address is 0x20010000. The 2 MiB region starts on a 2 MiB
// boundary, so it moves up to one, 0x20200000, and ends at 0x20400000. The single page goes there
// and moves the next address to 0x20410000. The last region, 4 MiB on a 2 MiB boundary, is rounded
// up to 0x20600000.
TEST_F(runtime_map_test, packs_runtime_regions_upwards_from_the_base) {
  make_map({{EfiRuntimeServicesCode, 0x3F012000, 3, RT},
            {EfiConventionalMemory, 0x41000000, 100, EFI_MEMORY_WB},
            {EfiRuntimeServicesData, 0x40000000, 512, RT},
            {EfiRuntimeServicesData, 0x40600000, 1, RT},
            {EfiRuntimeServicesCode, 0x7FE00000, 1024, RT}});
  ASSERT_EQ(assign(static_cast<UINT32>(virtual_bytes.size())), EFI_SUCCESS);
  ASSERT_EQ(count, 4u);
  const UINT64 expected[] = {0x20002000, 0x20200000, 0x20400000, 0x20600000};
  // Index 1 is conventional memory: it gets no address and no copy, so the packed list is shorter
  // than the map.
  const size_t runtime_index[] = {0, 2, 3, 4};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(in_map(runtime_index[i])->VirtualStart, expected[i]) << i;
    // Copied whole, firmware's descriptor size, with the new address.
    EXPECT_EQ(memcmp(in_virtual(i), in_map(runtime_index[i]), desc_size), 0) << i;
  }
  EXPECT_EQ(in_map(1)->VirtualStart, 0x1111u);
  // The base must stay as it was, because a stale key makes the exit callback assign the addresses
  // a second time.
  EXPECT_EQ(runtime_mapping_base, 0x20000000u);
}

TEST_F(runtime_map_test, large_region_off_a_2_mib_boundary_is_packed_at_64_kib) {
  // The first region is 4 MiB long but starts at 0x40010000, so it gets 64 KiB alignment: the base
  // 0x20001000 is rounded up to 0x20010000. It ends at 0x20410000, where the second region follows
  // directly. That one starts on a 2 MiB boundary but is just one page long, which does not earn
  // it the larger alignment either.
  make_map({{EfiRuntimeServicesData, 0x40010000, 1024, RT}, {EfiRuntimeServicesData, 0x40800000, 1, RT}});
  runtime_mapping_base = 0x20001000;
  ASSERT_EQ(assign(static_cast<UINT32>(virtual_bytes.size())), EFI_SUCCESS);
  EXPECT_EQ(in_map(0)->VirtualStart, 0x20010000u);
  EXPECT_EQ(in_map(1)->VirtualStart, 0x20410000u);
}

TEST_F(runtime_map_test, disabled_and_identity_mapping) {
  const std::vector<firmware_services_double::region> regions = {
      {EfiRuntimeServicesData, 0x40000000, 512, RT}, {EfiLoaderData, 0x41000000, 1, 0},
      {EfiRuntimeServicesCode, 0x40600000, 1, RT}};
  // Disabling takes precedence over identity mapping, as the second row shows. In all three rows
  // the runtime descriptors in the map get their physical address as virtual address; identity
  // mapping alone also fills the packed list, with 2 entries.
  struct { UINT8 disabled, identity; UINT32 count; } cases[] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 2}};
  for (const auto &c : cases) {
    make_map(regions);
    virtual_map_disabled = c.disabled;
    runtime_identity_mapping = c.identity;
    ASSERT_EQ(assign(static_cast<UINT32>(virtual_bytes.size())), EFI_SUCCESS);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(in_map(0)->VirtualStart, 0x40000000u);
    EXPECT_EQ(in_map(2)->VirtualStart, 0x40600000u);
    EXPECT_EQ(in_map(1)->VirtualStart, 0x1111u);
    if (c.count) {
      // Entry 1 of the packed list is descriptor 2 of the map, since the loader data between them
      // is skipped.
      EXPECT_EQ(in_virtual(1)->VirtualStart, 0x40600000u);
    }
  }
}

TEST_F(runtime_map_test, runtime_descriptors_beyond_the_capacity_fail_without_overflow) {
  make_map({{EfiRuntimeServicesData, 0x40000000, 1, RT}, {EfiRuntimeServicesData, 0x40100000, 1, RT}});
  std::vector<UINT8> guard(virtual_bytes.size(), 0);
  // The capacity is 95 bytes, one short of two descriptors. The first is copied and counted, and
  // the second is refused before any of its bytes are written, so its slot stays zero.
  EXPECT_EQ(assign(desc_size + desc_size - 1), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::vector<UINT8>(virtual_bytes.begin() + desc_size, virtual_bytes.end()),
            std::vector<UINT8>(desc_size, 0));
}

// With a step of 0 a walk through the map would not advance, so the size is refused up front. The
// count is still set to 0, which replaces its 0xAAAA mark.
TEST_F(runtime_map_test, a_descriptor_size_of_zero_is_never_a_step) {
  make_map({{EfiRuntimeServicesData, 0x40000000, 1, RT}});
  EXPECT_EQ(assign_runtime_virtual_addresses(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map_bytes.data()),
                                             static_cast<UINT32>(map_bytes.size()), 0,
                                             reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(virtual_bytes.data()),
                                             static_cast<UINT32>(virtual_bytes.size()), &count),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
}

// ---- The exit callback ----

class final_map_test : public main_road_test {
 protected:
  std::vector<UINT8> tree = std::vector<UINT8>(4096);
  std::vector<UINT8> virtual_map = std::vector<UINT8>(1024);
  UINT32 count = 0;

  void make_tree(bool with_chosen) {
    fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size()));
    if (!with_chosen)
      return;
    int chosen = fdt_add_subnode(tree.data(), 0, "chosen");
    // The placeholders already have their final lengths, one of 8 bytes and three of 4, so the
    // callback can overwrite them without growing the tree. All ones makes an unwritten value easy
    // to tell.
    const UINT8 ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    fdt_setprop(tree.data(), chosen, "tarvo,uefi-mmap-start", ones, 8);
    fdt_setprop(tree.data(), chosen, "tarvo,uefi-mmap-size", ones, 4);
    fdt_setprop(tree.data(), chosen, "tarvo,uefi-mmap-desc-size", ones, 4);
    fdt_setprop(tree.data(), chosen, "tarvo,uefi-mmap-desc-ver", ones, 4);
  }
  exit_context context() {
    // The context points into this fixture's vectors and its count, so the vectors must not be
    // resized while it is in use.
    return exit_context{reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(virtual_map.data()), &count, tree.data(),
                        static_cast<UINTN>(virtual_map.size())};
  }
};

TEST_F(final_map_test, writes_the_four_properties_in_place) {
  make_tree(true);
  services.add_region(EfiRuntimeServicesCode, 0x3F000000, 16, RT);
  services.descriptor_version = 3;
  exit_run run;
  exit_context ctx = context();
  // Bytes 4 to 7 of a device tree header hold the total size. It has to be the same after the
  // exit, which shows that the properties were written in place.
  UINT32 size_before = big_endian32(tree.data() + 4);
  ASSERT_EQ(leave_boot_services(nullptr, &run.request, &ctx, on_final_memory_map), EFI_SUCCESS);

  EXPECT_EQ(tree_u64(tree.data(), "/chosen", "tarvo,uefi-mmap-start"), reinterpret_cast<UINTN>(run.map));
  EXPECT_EQ(tree_u32(tree.data(), "/chosen", "tarvo,uefi-mmap-size"), run.map_size);
  EXPECT_EQ(tree_u32(tree.data(), "/chosen", "tarvo,uefi-mmap-desc-size"), 48u);
  EXPECT_EQ(tree_u32(tree.data(), "/chosen", "tarvo,uefi-mmap-desc-ver"), 3u);
  EXPECT_EQ(big_endian32(tree.data() + 4), size_before);
  EXPECT_EQ(count, 1u);
  // The fixture adds RAM first, so the runtime region is descriptor 1. As the sole runtime region
  // it receives the mapping base itself.
  EXPECT_EQ(descriptor_in(run.map, 48, 1)->VirtualStart, 0x20000000u);
  // The one allocation is the map buffer: the callback must not allocate, as that could make the
  // key it runs with stale.
  EXPECT_EQ(fw.call_count(efi_service::AllocatePool), 1u);
}

TEST_F(final_map_test, tree_without_chosen_fails_before_the_exit) {
  make_tree(false);
  exit_run run;
  exit_context ctx = context();
  EXPECT_EQ(leave_boot_services(nullptr, &run.request, &ctx, on_final_memory_map), EFI_LOAD_ERROR);
  // The callback's error stops the exit while boot services still work, so the map buffer can be
  // freed and nothing is left behind.
  EXPECT_EQ(fw.call_count(efi_service::ExitBootServices), 0u);
  EXPECT_FALSE(services.boot_services_exited());
  EXPECT_EQ(leaks(), "");
}

TEST_F(final_map_test, placeholder_of_another_length_fails_and_stops_the_writes) {
  make_tree(true);
  int chosen = fdt_path_offset(tree.data(), "/chosen");
  // The callback writes 4 bytes for this property, and in-place writing cannot change a length, so
  // a 2-byte placeholder makes it fail.
  const UINT8 short_size[2] = {0xFF, 0xFF};
  fdt_setprop(tree.data(), chosen, "tarvo,uefi-mmap-size", short_size, 2);
  exit_run run;
  exit_context ctx = context();
  EXPECT_EQ(leave_boot_services(nullptr, &run.request, &ctx, on_final_memory_map), EFI_LOAD_ERROR);
  // The start address is written before the size, so it no longer holds all ones. The descriptor
  // size comes after the failing property and keeps its placeholder: the first failure ends the
  // writes, and the earlier ones are not undone.
  EXPECT_NE(tree_u64(tree.data(), "/chosen", "tarvo,uefi-mmap-start"), ~0ull);
  EXPECT_EQ(tree_u32(tree.data(), "/chosen", "tarvo,uefi-mmap-desc-size"), 0xFFFFFFFFu);
}

}  // namespace
