/*
 * Puts the stub into a known state around each test and turns device trees and console output into
 * values that tests can compare. The constructor resets the globals before it adds the standard
 * RAM region, and the destructor resets them again so that no change reaches the next test. Trees
 * are built and searched through libfdt, with numbers stored as big-endian cells. The string and
 * integer readers all go through tree_property, and a missing property reaches them as an empty
 * vector, which they report as "<missing>" or as a failed expectation with the value 0.
 */
#include "efi_stub/tests/main_road_fixture.h"

#include <stdio.h>
#include <string.h>

#include "efi_stub/boot_options.h"
#include "efi_stub/entry.h"
#include "efi_stub/processor_state.h"
#include "fdt/libfdt.h"

// A global that a test changes must be listed here, or its value carries over into later tests.
void reset_stub_globals() {
  runtime_mapping_base = 0x20000000;
  runtime_identity_mapping = 0;
  processor_state = nullptr;
  log_level = 7;
  kaslr_disabled = 1;
  initrd_disabled = 0;
  virtual_map_disabled = 0;
  pci_dma_disable_at_exit = 0;
  processor_double = processor_double_state{0x600001D3, 0x00C5187D, 0, 0x10201105};
  boot_core_handover = handover_record{};
}

main_road_test::main_road_test() {
  reset_stub_globals();
  services.add_region(EfiConventionalMemory, STANDARD_RAM_START, STANDARD_RAM_PAGES);
}

main_road_test::~main_road_test() { reset_stub_globals(); }

std::string main_road_test::console() const {
  std::string text;
  for (char c : fw.output_text())
    if (c != '\r')
      text += c;
  return text;
}

std::vector<UINT8> make_source_tree(size_t size, bool with_chosen) {
  std::vector<UINT8> blob(size);
  fdt_create_empty_tree(blob.data(), static_cast<int>(size));
  int root = fdt_path_offset(blob.data(), "/");
  const UINT8 two[4] = {0, 0, 0, 2};
  fdt_setprop(blob.data(), root, "#address-cells", two, 4);
  fdt_setprop(blob.data(), root, "#size-cells", two, 4);
  if (with_chosen)
    fdt_add_subnode(blob.data(), root, "chosen");
  // The offset is taken after /chosen has been added, because inserting a node moves the offsets
  // of those behind it.
  int memory = fdt_add_subnode(blob.data(), root, "memory@40000000");
  fdt_setprop(blob.data(), memory, "device_type", "memory", 7);
  // With two cells each for address and size, this reads as address 0x40000000 and size
  // 0x10000000, the same 256 MiB as the standard RAM region.
  const UINT8 reg[16] = {0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0};
  fdt_setprop(blob.data(), memory, "reg", reg, 16);
  // Packing lowers the total size in the tree's header; the vector itself keeps its `size` bytes.
  fdt_pack(blob.data());
  return blob;
}

std::vector<UINT8> read_fixture(const char *name) {
  std::string path = std::string(TARVO_EFI_FIXTURE_DIR) + "/" + name;
  FILE *file = fopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr) << path;
  std::vector<UINT8> bytes;
  if (!file)
    return bytes;
  // An int keeps a 0xFF byte distinct from EOF.
  int c;
  while ((c = fgetc(file)) != EOF)
    bytes.push_back(static_cast<UINT8>(c));
  fclose(file);
  return bytes;
}

std::vector<UINT8> tree_property(const void *tree, const char *path, const char *name, bool *found) {
  int node = fdt_path_offset(tree, path);
  int length = 0;
  // When the property is missing, length receives a negative error code, so value has to be tested
  // before length is used. An empty property also gives an empty vector, but with found = true.
  const void *value = node >= 0 ? fdt_getprop(tree, node, name, &length) : nullptr;
  if (found)
    *found = value != nullptr;
  if (!value)
    return {};
  const UINT8 *bytes = static_cast<const UINT8 *>(value);
  return std::vector<UINT8>(bytes, bytes + length);
}

std::string tree_string(const void *tree, const char *path, const char *name) {
  std::vector<UINT8> bytes = tree_property(tree, path, name);
  if (bytes.empty() || bytes.back() != 0)
    return "<missing>";
  return std::string(bytes.begin(), bytes.end() - 1);
}

UINT32 big_endian32(const UINT8 *bytes) {
  // The casts come before the shifts because a byte is promoted to signed int, where 0x80 << 24
  // does not fit.
  return (UINT32(bytes[0]) << 24) | (UINT32(bytes[1]) << 16) | (UINT32(bytes[2]) << 8) | bytes[3];
}

UINT64 tree_u64(const void *tree, const char *path, const char *name) {
  std::vector<UINT8> bytes = tree_property(tree, path, name);
  EXPECT_EQ(bytes.size(), 8u) << name;
  // EXPECT_EQ does not leave the function, so the length is checked again before eight bytes are
  // read.
  if (bytes.size() != 8)
    return 0;
  return (UINT64(big_endian32(bytes.data())) << 32) | big_endian32(bytes.data() + 4);
}

UINT32 tree_u32(const void *tree, const char *path, const char *name) {
  std::vector<UINT8> bytes = tree_property(tree, path, name);
  EXPECT_EQ(bytes.size(), 4u) << name;
  return bytes.size() == 4 ? big_endian32(bytes.data()) : 0;
}

EFI_MEMORY_DESCRIPTOR *descriptor_in(void *map, UINTN desc_size, UINTN index) {
  // The step is the firmware's descriptor size, which can exceed the struct: with 48, index 1 lies
  // at byte 48, not 40.
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<UINT8 *>(map) + index * desc_size);
}
