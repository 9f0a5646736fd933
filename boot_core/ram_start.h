// The start of RAM, from the memory banks of the boot loader's device tree.
//
// Runs before the image is relocated or fixed up, on core_stack: it and all
// it calls reach data only relative to the program counter and use no
// writable globals.
#pragma once

#include <stdint.h>

extern "C" {

// The root node's cell count "#address-cells" or "#size-cells" (name) as
// the tree holds it, any value included; 1 when the root or the property
// cannot be read or the value is shorter than one cell.
uint32_t read_root_cell_count(const void *tree, const char *name);

// candidate is the running address rounded down to 128 MiB. It stays the
// RAM start when it lies in a memory bank of the tree, or when the tree is
// null, has no device-tree magic, has root cell counts other than 1 or 2,
// or describes no usable bank below 4 GiB. Otherwise the RAM start is the
// lowest bank base rounded up to 2 MiB.
uint32_t ram_start_from_dtb(uint32_t candidate, const void *tree);

}
