// Common ground of the main road's host tests: a firmware double with a
// memory map, the stub's globals back at their initial values, and helpers
// to read device trees and console output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi_stub/tests/firmware_double.h"
#include "efi_stub/tests/firmware_double_services.h"

// Conventional RAM of the standard map: 256 MiB at 1 GiB.
constexpr UINT64 STANDARD_RAM_START = 0x40000000;
constexpr UINT64 STANDARD_RAM_PAGES = 0x10000;

class main_road_test : public ::testing::Test {
 protected:
  main_road_test();
  ~main_road_test() override;

  firmware_double fw;
  firmware_services_double services{fw};

  // Everything the firmware still holds for the stub: pool blocks and pages,
  // one line each.
  std::string leaks() const { return services.describe_leaks(); }
  // Console text with the carriage returns taken out.
  std::string console() const;
  bool console_has(const std::string &text) const { return console().find(text) != std::string::npos; }
};

// Resets every global of the stub that a test may have changed.
void reset_stub_globals();

// ---- Device trees (libfdt of the stub) ----

// A tree built with dtc-like calls: an empty tree of `size` bytes with a
// root "#address-cells" = 2, /chosen and a memory node.
std::vector<UINT8> make_source_tree(size_t size = 4096, bool with_chosen = true);
// The bytes of a file in efi_stub/tests/fixtures (device trees compiled by
// dtc at build time).
std::vector<UINT8> read_fixture(const char *name);
// A property's bytes, or an empty vector with found = false.
std::vector<UINT8> tree_property(const void *tree, const char *path, const char *name, bool *found = nullptr);
std::string tree_string(const void *tree, const char *path, const char *name);
UINT64 tree_u64(const void *tree, const char *path, const char *name);
UINT32 tree_u32(const void *tree, const char *path, const char *name);
UINT32 big_endian32(const UINT8 *bytes);

// A memory descriptor of a map stepped by desc_size.
EFI_MEMORY_DESCRIPTOR *descriptor_in(void *map, UINTN desc_size, UINTN index);
