// Helpers shared by the reading and the editing half of the device-tree
// library. Not part of its interface.
#pragma once

#include "fdt/libfdt.h"

namespace fdt_internal {

// Where the fields of a property and a node sit, counted from the tag.
// Blobs need not lie on a 4-byte boundary (their structure block even
// less), so the fields are reached by byte offsets and byte-wise loads.
constexpr uint32_t prop_len_field = 4;
constexpr uint32_t prop_nameoff_field = 8;
constexpr uint32_t prop_value_field = sizeof(fdt_property);
constexpr uint32_t node_name_field = FDT_TAGSIZE;
constexpr uint32_t rsv_size_field = 8;

inline uint32_t load_field(const void *record, uint32_t field) {
  return fdt32_ld((const fdt32_t *)((const char *)record + field));
}
inline void store_field(void *record, uint32_t field, uint32_t value) {
  fdt32_st((char *)record + field, value);
}

// The header checks every reader makes before it trusts the blob's layout:
// 8-byte alignment, a known magic, a readable version and a totalsize that
// fits an int. Gives the totalsize or a negative error number.
int32_t probe_for_reading(const void *fdt);

// Offset of the tag after the node (property) that starts at offset, or a
// negative error number when no node (property) starts there.
int check_node_offset(const void *fdt, int offset);
int check_prop_offset(const void *fdt, int offset);

// The property (its tag) named name[0..namelen) of the node at nodeoffset, or null
// with *lenp (when not null) set to the error number. On success *lenp is
// the value's length and *poffset (when not null) the property's offset.
const char *find_property(const void *fdt, int nodeoffset, const char *name, int namelen,
                                  int *lenp, int *poffset);

}  // namespace fdt_internal
