// RAM start from the device tree's memory banks; see ram_start.h.

#include "boot_core/ram_start.h"

#include "fdt/libfdt.h"
#include "string_routines/string_routines.h"

namespace {

constexpr uint32_t DEFAULT_CELL_COUNT = 1;
constexpr uint32_t MAX_CELL_COUNT = 2;
constexpr uint32_t CELL_BYTES = 4;
constexpr uint32_t NO_BANK_SEEN = 0xFFFFFFFF;
constexpr unsigned RAM_START_ALIGNMENT_SHIFT = 21;  // 2 MiB

// Cells are big-endian. They are read a byte at a time: the boot loader's
// pointer need not be aligned, and unaligned word loads are not allowed on
// every processor this runs on.
inline uint32_t read_cell(const uint8_t *cell) {
  return (uint32_t(cell[0]) << 24) | (uint32_t(cell[1]) << 16) | (uint32_t(cell[2]) << 8) | cell[3];
}

inline bool starts_with_fdt_magic(const void *tree) {
  return read_cell(static_cast<const uint8_t *>(tree)) == FDT_MAGIC;
}

// A bank entry needs at least one address cell (the base is the last one)
// and one size cell, and no more than two of each. A root count of 0 would
// make every entry lack its base or its size, so such a tree describes no
// bank at all, just like a count above 2.
inline bool usable_cell_count(uint32_t count) { return count >= 1 && count <= MAX_CELL_COUNT; }

bool is_memory_node(const void *tree, int node) {
  const char *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", nullptr));
  return type != nullptr && strcmp(type, "memory") == 0;
}

// "tarvo,usable-memory" when present, however short, else "reg".
const uint8_t *bank_list(const void *tree, int node, int *length) {
  const void *list = fdt_getprop(tree, node, "tarvo,usable-memory", length);
  if (list == nullptr) list = fdt_getprop(tree, node, "reg", length);
  return static_cast<const uint8_t *>(list);
}

struct bank_walk {
  uint32_t address_cells;
  uint32_t size_cells;
  uint32_t candidate;
  uint32_t lowest;
};

// Looks at every whole entry of one bank list: true as soon as a bank holds
// the candidate; otherwise lowers walk->lowest to the lowest usable base.
bool list_contains_candidate(bank_walk *walk, const uint8_t *list, uint32_t length) {
  const uint32_t entry_cells = walk->address_cells + walk->size_cells;
  const uint32_t cells = length / CELL_BYTES;
  for (uint32_t at = 0; at + entry_cells <= cells; at += entry_cells) {
    const uint8_t *entry = list + at * CELL_BYTES;
    const uint8_t *size_at = entry + walk->address_cells * CELL_BYTES;
    uint64_t size = read_cell(size_at);
    if (walk->size_cells == 2) size = (size << 32) | read_cell(size_at + CELL_BYTES);
    if (size == 0) continue;
    if (walk->address_cells == 2 && read_cell(entry) != 0) continue;  // at or above 4 GiB
    const uint32_t base = read_cell(size_at - CELL_BYTES);
    // candidate - base < size rather than candidate < base + size: the same
    // test, but a size near 2^64 cannot wrap the end of the bank.
    if (base <= walk->candidate && uint64_t(walk->candidate - base) < size) return true;
    if (base < walk->lowest) walk->lowest = base;
  }
  return false;
}

}  // namespace

extern "C" uint32_t read_root_cell_count(const void *tree, const char *name) {
  const int root = fdt_path_offset(tree, "/");
  if (root < 0) return DEFAULT_CELL_COUNT;
  int length;
  const void *value = fdt_getprop(tree, root, name, &length);
  if (value == nullptr || length < int(CELL_BYTES)) return DEFAULT_CELL_COUNT;
  return read_cell(static_cast<const uint8_t *>(value));
}

extern "C" uint32_t ram_start_from_dtb(uint32_t candidate, const void *tree) {
  if (tree == nullptr || !starts_with_fdt_magic(tree)) return candidate;
  bank_walk walk = {read_root_cell_count(tree, "#address-cells"),
                    read_root_cell_count(tree, "#size-cells"), candidate, NO_BANK_SEEN};
  if (!usable_cell_count(walk.address_cells) || !usable_cell_count(walk.size_cells)) return candidate;

  for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    if (!is_memory_node(tree, node)) continue;
    int length;
    const uint8_t *list = bank_list(tree, node, &length);
    if (list == nullptr || length < 0) continue;
    if (list_contains_candidate(&walk, list, uint32_t(length))) return candidate;
  }
  if (walk.lowest == NO_BANK_SEEN) return candidate;
  // Round up to 2 MiB. A base in the last 2 MiB below 4 GiB has no such
  // boundary above it in 32 bits; that bank gives no RAM start.
  const uint32_t ram_start = (((walk.lowest - 1) >> RAM_START_ALIGNMENT_SHIFT) + 1) << RAM_START_ALIGNMENT_SHIFT;
  if (walk.lowest != 0 && ram_start == 0) return candidate;
  return ram_start;
}
