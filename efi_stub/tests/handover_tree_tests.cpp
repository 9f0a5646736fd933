// The hand-over device tree and the exit from boot services.
#include "efi_stub/handover_tree.h"

#include "efi_stub/boot_options.h"
#include "efi_stub/entry.h"
#include "efi_stub/tests/main_road_fixture.h"
#include "fdt/libfdt.h"

namespace {

// The runtime attribute is what makes the hand-over code pick a region for SetVirtualAddressMap;
// the tests below add their regions with it.
constexpr UINT64 RT = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

// A tree of `size` bytes whose root holds one property of `value_size`
// bytes.
std::vector<UINT8> tree_with_blob(size_t size, size_t value_size) {
  std::vector<UINT8> blob(size);
  std::vector<UINT8> value(value_size, 0x42);
  // These checks are EXPECT, not ASSERT, because a fatal assertion returns without a value and
  // doesn't compile in a function that returns one.
  EXPECT_EQ(fdt_create_empty_tree(blob.data(), static_cast<int>(size)), 0);
  EXPECT_EQ(fdt_setprop(blob.data(), 0, "blob", value.data(), static_cast<int>(value_size)), 0);
  return blob;
}

// Runs the whole hand-over in one call and then reads the result back, from the finished tree,
// from the exit-time map the tree points to, and from the calls that the firmware double recorded.
// A test must set up regions, failures and switches before build(), since the map is fetched and
// boot services are left inside it.
class handover_tree_test : public main_road_test {
 protected:
  // Starts null so that a failure before the tree allocation can be told from one after it.
  void *tree = nullptr;

  // The defaults mean no source tree and no initrd. A source_size of 0 with a source given means
  // that its length is unknown.
  EFI_STATUS build(const char *command_line, const void *source = nullptr, UINT32 source_size = 0,
                   UINT64 initrd_start = 0, UINT64 initrd_size = 0) {
    return build_handover_tree_and_exit(reinterpret_cast<EFI_HANDLE>(0x1234), &tree, initrd_start, initrd_size,
                                        command_line, source, source_size);
  }
  // The exit-time map: the pool block that "tarvo,uefi-mmap-start" names.
  EFI_MEMORY_DESCRIPTOR *exit_map() {
    // The property holds the address as a 64-bit number, and it can be used as a pointer because
    // the double's memory lies in the test process. Call this only after a successful build.
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(
        static_cast<UINTN>(tree_u64(tree, "/chosen", "tarvo,uefi-mmap-start")));
  }
};

TEST_F(handover_tree_test, without_a_source_an_empty_root_with_chosen) {
  ASSERT_EQ(build("console=serial0 quiet"), EFI_SUCCESS);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(fdt_check_header(tree), 0);
  EXPECT_EQ(tree_u32(tree, "/", "#address-cells"), 2u);
  EXPECT_EQ(tree_u32(tree, "/", "#size-cells"), 2u);
  // With no source there is nothing to describe RAM in the tree: no reservations and no memory
  // node, just the properties under /chosen that lead to the UEFI map.
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  EXPECT_EQ(fdt_path_offset(tree, "/memory"), -FDT_ERR_NOTFOUND);
  EXPECT_EQ(tree_string(tree, "/chosen", "bootargs"), "console=serial0 quiet");
  EXPECT_EQ(tree_u64(tree, "/chosen", "tarvo,uefi-system-table"), reinterpret_cast<UINTN>(fw.system_table()));
  // Starts true, so the EXPECT_FALSE below passes only if the look-up itself cleared it.
  bool found = true;
  tree_property(tree, "/chosen", "tarvo,initrd-start", &found);
  EXPECT_FALSE(found);

  // The tree is packed; its 2 MiB allocation stays for the kernel.
  EXPECT_LT(big_endian32(static_cast<UINT8 *>(tree) + 4), 4096u);
  // Packing lowers the total size in the header but gives no pages back: 2 MiB / 4096 = 512 pages
  // are still allocated at the tree's address.
  EXPECT_EQ(services.live_pages().at(reinterpret_cast<UINTN>(tree)), HANDOVER_TREE_SIZE / 4096);
  // The "quiet" above is just text for bootargs here; build() doesn't act on it, so this line is
  // still printed.
  EXPECT_TRUE(console_has("EFI stub: Exiting boot services...\n")) << console();
}

TEST_F(handover_tree_test, exit_time_map_is_described_in_chosen) {
  services.add_region(EfiRuntimeServicesData, 0x3F000000, 16, RT);
  services.descriptor_size = 56;
  services.descriptor_version = 1;
  ASSERT_EQ(build(""), EFI_SUCCESS);

  // Two pool blocks stay: virtual_map and the exit-time map. The tree names
  // the exit-time map; SetVirtualAddressMap got the other, the first
  // fetch's buffer.
  ASSERT_EQ(fw.live_pool_count(), 2u);
  EFI_MEMORY_DESCRIPTOR *map = exit_map();
  EXPECT_TRUE(fw.live_pool_blocks().count(map));
  ASSERT_EQ(services.set_virtual_address_map_calls().size(), 1u);
  const auto &svam = services.set_virtual_address_map_calls()[0];
  EXPECT_NE(svam.address, map);
  EXPECT_TRUE(fw.live_pool_blocks().count(const_cast<EFI_MEMORY_DESCRIPTOR *>(svam.address)));
  UINT32 map_size = tree_u32(tree, "/chosen", "tarvo,uefi-mmap-size");
  EXPECT_EQ(map_size, services.map_bytes());
  EXPECT_EQ(tree_u32(tree, "/chosen", "tarvo,uefi-mmap-desc-size"), 56u);
  EXPECT_EQ(tree_u32(tree, "/chosen", "tarvo,uefi-mmap-desc-ver"), 1u);

  // The runtime region got its virtual address in the exit-time map, and
  // SetVirtualAddressMap received just that one descriptor.
  EXPECT_EQ(descriptor_in(map, 56, 1)->VirtualStart, 0x20000000u);
  EXPECT_EQ(svam.map_size, 56u);
  EXPECT_EQ(svam.descriptor_size, 56u);
  EXPECT_EQ(svam.descriptor_version, 1u);
  EXPECT_EQ(reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(svam.map.data())->PhysicalStart, 0x3F000000u);
  EXPECT_EQ(services.calls_after_exit(), 0u);
  EXPECT_FALSE(tree_string(tree, "/chosen", "bootargs") != "<missing>");
}

// A stale map key makes the first ExitBootServices fail. The map is then fetched again, and what
// was worked out from the first one has to be replaced, not added to.
TEST_F(handover_tree_test, stale_key_retry_describes_only_the_second_map) {
  services.add_region(EfiRuntimeServicesData, 0x3F000000, 16, RT);
  services.add_region(EfiRuntimeServicesCode, 0x3F100000, 16, RT);
  services.stale_exits = 1;
  ASSERT_EQ(build("x"), EFI_SUCCESS);
  EXPECT_EQ(fw.call_count(efi_service::ExitBootServices), 2u);
  // The refetched map is the one named, with the firmware's extra region.
  EXPECT_EQ(tree_u32(tree, "/chosen", "tarvo,uefi-mmap-size"), services.map_bytes());
  ASSERT_EQ(services.set_virtual_address_map_calls().size(), 1u);
  const auto &svam = services.set_virtual_address_map_calls()[0];
  // Two runtime regions at 48 bytes each give 96. Had the descriptors of the first run been kept,
  // there would be four of them and the size would be 192.
  EXPECT_EQ(svam.map_size, 2 * 48u);
  // Packed from the same base on both runs.
  EXPECT_EQ(reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(svam.map.data())->VirtualStart, 0x20000000u);
  // The first region takes 16 pages of 4096 bytes, which is 0x10000, so the second one starts at
  // 0x20000000 + 0x10000.
  EXPECT_EQ(descriptor_in(exit_map(), 48, 2)->VirtualStart, 0x20010000u);
}

// One way the switch to virtual addresses can end. The fields disabled and svam are set up before
// the build; calls and virtual_start are what must be seen afterwards, the latter in the runtime
// region's descriptor.
struct switch_case {
  const char *what;
  UINT8 disabled;
  EFI_STATUS svam;
  size_t calls;
  UINT64 virtual_start;
};
// GoogleTest finds this by argument-dependent look-up, so it has to stay in the namespace of
// switch_case. Failures then show the case name instead of raw bytes.
void PrintTo(const switch_case &c, std::ostream *out) { *out << c.what; }

class runtime_switch_test : public handover_tree_test, public ::testing::WithParamInterface<switch_case> {};

TEST_P(runtime_switch_test, runtime_descriptors_of_the_exit_time_map) {
  const switch_case &c = GetParam();
  services.add_region(EfiRuntimeServicesData, 0x3F000000, 16, RT);
  virtual_map_disabled = c.disabled;
  services.set_virtual_address_map_status = c.svam;
  // A refused switch does not fail the hand-over: the kernel still starts and learns the outcome
  // from VirtualStart.
  ASSERT_EQ(build("x"), EFI_SUCCESS);
  EXPECT_EQ(services.set_virtual_address_map_calls().size(), c.calls);
  EXPECT_EQ(descriptor_in(exit_map(), 48, 1)->VirtualStart, c.virtual_start);
  // Other descriptors keep what the firmware wrote.
  EXPECT_EQ(descriptor_in(exit_map(), 48, 0)->VirtualStart, 0u);
  EXPECT_EQ(console().find("ERROR"), std::string::npos) << console();
}

// Switched: the region gets 0x20000000. Refused: the call was made but the address goes back to 0,
// so no mapping is claimed. Disabled: no call is made and VirtualStart equals the physical address
// 0x3F000000.
INSTANTIATE_TEST_SUITE_P(outcomes, runtime_switch_test,
                         ::testing::Values(switch_case{"switched", 0, EFI_SUCCESS, 1, 0x20000000},
                                           switch_case{"refused", 0, EFI_UNSUPPORTED, 1, 0},
                                           switch_case{"disabled", 1, EFI_SUCCESS, 0, 0x3F000000}));

TEST_F(handover_tree_test, source_tree_is_copied_with_its_reservations_deleted) {
  std::vector<UINT8> source = read_fixture("source_tree.dtb");
  // Guards the fixture file: without reservations in the source, finding none in the result would
  // prove nothing.
  ASSERT_EQ(fdt_num_mem_rsv(source.data()), 3);
  std::vector<UINT8> before = source;

  ASSERT_EQ(build("", source.data(), static_cast<UINT32>(source.size())), EFI_SUCCESS);
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  EXPECT_EQ(tree_string(tree, "/memory@40000000", "device_type"), "memory");
  EXPECT_EQ(tree_string(tree, "/", "compatible"), "tarvo,test-board");
  EXPECT_EQ(tree_string(tree, "/chosen", "stdout-path"), "/serial@9000000");
  // An empty command line and no initrd leave the source's own values.
  EXPECT_EQ(tree_string(tree, "/chosen", "bootargs"), "from the source");
  // The old initrd address survives because no new initrd was given; initrd properties are
  // replaced, not cleared.
  EXPECT_EQ(tree_u64(tree, "/chosen", "tarvo,initrd-start"), 0x47000000u);
  // The source itself is only read.
  EXPECT_EQ(source, before);
}

TEST_F(handover_tree_test, command_line_and_initrd_replace_the_source_values) {
  std::vector<UINT8> source = read_fixture("source_tree.dtb");
  ASSERT_EQ(build("new", source.data(), 0, 0x48000000, 0x123), EFI_SUCCESS);
  EXPECT_EQ(tree_string(tree, "/chosen", "bootargs"), "new");
  EXPECT_EQ(tree_u64(tree, "/chosen", "tarvo,initrd-start"), 0x48000000u);
  // The end is exclusive: start 0x48000000 plus size 0x123.
  EXPECT_EQ(tree_u64(tree, "/chosen", "tarvo,initrd-end"), 0x48000123u);
}

TEST_F(handover_tree_test, initrd_size_zero_writes_no_initrd_properties) {
  // The start address is not zero here, which shows that the size alone decides whether there is
  // an initrd.
  ASSERT_EQ(build("x", nullptr, 0, 0x48000000, 0), EFI_SUCCESS);
  bool found = true;
  tree_property(tree, "/chosen", "tarvo,initrd-start", &found);
  EXPECT_FALSE(found);
  tree_property(tree, "/chosen", "tarvo,initrd-end", &found);
  EXPECT_FALSE(found);
}

TEST_F(handover_tree_test, chosen_is_added_to_a_source_without_it) {
  std::vector<UINT8> without_chosen = make_source_tree(4096, false);
  // A null command line is accepted and, as nothing else is passed, the source is the only input.
  ASSERT_EQ(build(nullptr, without_chosen.data()), EFI_SUCCESS);
  // libfdt returns a node offset of zero or more on success and a negative error code otherwise.
  EXPECT_GE(fdt_path_offset(tree, "/chosen"), 0);
  EXPECT_NE(tree_u64(tree, "/chosen", "tarvo,uefi-mmap-start"), ~0ull);
  EXPECT_EQ(tree_string(tree, "/memory@40000000", "device_type"), "memory");
}

TEST_F(handover_tree_test, source_size_zero_skips_the_truncation_test) {
  std::vector<UINT8> source = make_source_tree();
  // The header's own total size is the only length known here. With a size given, one byte less
  // than that total is already refused; see "truncated source" below.
  ASSERT_EQ(build("", source.data(), 0), EFI_SUCCESS);
}

struct failure_case {
  const char *what;
  std::string console;  // all of it
  EFI_STATUS status;
  bool tree_allocated;  // so freed again
  bool exit_tried = false;
};
void PrintTo(const failure_case &c, std::ostream *out) { *out << c.what; }

// Each case changes the firmware double or the source tree through arrange(), then runs the same
// build and the same checks for leftovers.
class handover_failure_test : public handover_tree_test, public ::testing::WithParamInterface<failure_case> {
 protected:
  // Has to outlive the build, because source_tree points into this buffer. Cases that don't set
  // source_tree run without a source even though this tree exists.
  std::vector<UINT8> source = make_source_tree();
  std::vector<UINT8> source_before;
  const void *source_tree = nullptr;
  UINT32 source_size = 0;

  // Where a case changes or replaces source, it does so before taking source.data(), since
  // assigning a new vector can move the buffer.
  void arrange(const std::string &what) {
    if (what == "first memory map") {
      fw.fail_nth_call(efi_service::GetMemoryMap, 1, EFI_DEVICE_ERROR);
    } else if (what == "tree allocation") {
      fw.fail_nth_call(efi_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    } else if (what == "bad source header") {
      // The first byte belongs to the magic number, so the header check fails whatever else the
      // tree holds.
      source[0] = 0;
      source_tree = source.data();
    } else if (what == "truncated source") {
      source_tree = source.data();
      // Bytes 4 to 7 of the header hold the total size in big-endian order. Claiming one byte less
      // is the smallest truncation.
      source_size = big_endian32(source.data() + 4) - 1;
    } else if (what == "source larger than the allocation") {
      // The property value alone fills the 2 MiB, so the tree cannot be copied into the allocation
      // however tightly it is packed.
      source = tree_with_blob(HANDOVER_TREE_SIZE + 4096, HANDOVER_TREE_SIZE);
      source_tree = source.data();
    } else if (what == "no room for the chosen properties") {
      // Packed, the source leaves about 60 bytes of the 2 MiB free.
      source = tree_with_blob(HANDOVER_TREE_SIZE - 32, HANDOVER_TREE_SIZE - 32 - 120);
      fdt_pack(source.data());
      source_tree = source.data();
    } else if (what == "exit fails") {
      // Failing each call, not just the first, makes sure that no second attempt can succeed.
      fw.fail_every_call(efi_service::ExitBootServices, EFI_DEVICE_ERROR);
    } else {
      // A misspelt case name fails here instead of running the build with nothing arranged.
      ADD_FAILURE() << "no arrangement for " << what;
    }
    // Taken last, so that it records the source exactly as the build will get it.
    source_before = source;
  }
};

TEST_P(handover_failure_test, releases_what_it_took) {
  const failure_case &c = GetParam();
  arrange(c.what);
  EXPECT_EQ(build("options", source_tree, source_size), c.status);
  EXPECT_EQ(console(), c.console);
  EXPECT_EQ(tree != nullptr, c.tree_allocated);
  // Nothing stays: not the tree, not the first map. Once ExitBootServices
  // was tried, the exit-time map is the firmware's to deal with.
  if (c.exit_tried) {
    ASSERT_EQ(fw.live_pool_count(), 1u) << leaks();
    EXPECT_EQ(services.live_pages().size(), 0u) << leaks();
  } else {
    EXPECT_EQ(leaks(), "");
  }
  EXPECT_EQ(fw.bad_free_count(), 0u);
  EXPECT_EQ(services.bad_page_free_count(), 0u);
  EXPECT_FALSE(services.boot_services_exited());
  EXPECT_EQ(source, source_before);
}

// Every failure after the first map comes after the exit's announcement:
// it is printed before the tree is built.
const std::string EXITING = "EFI stub: Exiting boot services...\n";
const std::string CANNOT_CONSTRUCT = "EFI stub: ERROR: Unable to construct new device tree.\n";

INSTANTIATE_TEST_SUITE_P(
    failures, handover_failure_test,
    ::testing::Values(
        failure_case{"first memory map", "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n", EFI_DEVICE_ERROR,
                     false},
        failure_case{"tree allocation", EXITING + "EFI stub: ERROR: Unable to allocate memory for new device tree.\n",
                     EFI_LOAD_ERROR, false},
        failure_case{"bad source header", EXITING + "EFI stub: ERROR: Device Tree header not valid!\n" + CANNOT_CONSTRUCT,
                     EFI_LOAD_ERROR, true},
        failure_case{"truncated source", EXITING + "EFI stub: ERROR: Truncated device tree! foo!\n" + CANNOT_CONSTRUCT,
                     EFI_LOAD_ERROR, true},
        failure_case{"source larger than the allocation", EXITING + CANNOT_CONSTRUCT, EFI_LOAD_ERROR, true},
        failure_case{"no room for the chosen properties", EXITING + CANNOT_CONSTRUCT, EFI_LOAD_ERROR, true},
        failure_case{"exit fails", EXITING + "EFI stub: ERROR: Exit boot services failed.\n", EFI_LOAD_ERROR, true,
                     true}));

class config_table_tree_test : public main_road_test {};

TEST_F(config_table_tree_test, firmware_tree_with_its_size_or_none) {
  std::vector<UINT8> good = make_source_tree();
  std::vector<UINT8> bad = good;
  // Flips one bit in the last byte of the magic number, the least damage that the header check
  // must notice.
  bad[3] ^= 1;

  // A marker value: it has to survive the calls that return no tree, so callers can't take the
  // size as a sign of success.
  UINT32 size = 0xAAAA;
  EXPECT_EQ(tree_from_config_table(&size), nullptr);
  EXPECT_EQ(size, 0xAAAAu);
  // Having no device tree table is normal and stays silent; a table with a bad header is reported.
  EXPECT_EQ(console(), "");

  services.install_table(EFI_DTB_TABLE_GUID, bad.data());
  EXPECT_EQ(tree_from_config_table(&size), nullptr);
  EXPECT_EQ(size, 0xAAAAu);
  EXPECT_TRUE(console_has("ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n")) << console();

  // Installing under a GUID that is already present replaces its pointer, so the bad tree is no
  // longer found.
  fw.boot_services()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, good.data());
  // The firmware's own tree is returned, not a copy, with the size taken from its header.
  EXPECT_EQ(tree_from_config_table(&size), good.data());
  EXPECT_EQ(size, big_endian32(good.data() + 4));
}

}  // namespace
