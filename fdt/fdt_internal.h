// Helpers shared by the reading and the editing half of the device-tree
// library. Not part of its interface.
#pragma once

#include "fdt/libfdt.h"

namespace fdt_internal {

// Big-endian load and store, out of line: the byte-wise access they need
// (blobs may sit at any address, the image runs without unaligned access)
// inlined at every header field would take several times the code.
uint32_t load_be32(const void *p);
void store_be32(void *p, uint32_t value);

}  // namespace fdt_internal

// Inside the library the header accessors go through those two.
#undef fdt_get_header
#define fdt_get_header(fdt, field) (fdt_internal::load_field(fdt, offsetof(struct fdt_header, field)))
#define FDT_INTERNAL_HEADER_SETTER(name, fdt, value) \
  fdt_internal::store_be32((char *)(fdt) + offsetof(struct fdt_header, name), (value))
#define fdt_set_magic(fdt, value) FDT_INTERNAL_HEADER_SETTER(magic, fdt, value)
#define fdt_set_totalsize(fdt, value) FDT_INTERNAL_HEADER_SETTER(totalsize, fdt, value)
#define fdt_set_off_dt_struct(fdt, value) FDT_INTERNAL_HEADER_SETTER(off_dt_struct, fdt, value)
#define fdt_set_off_dt_strings(fdt, value) FDT_INTERNAL_HEADER_SETTER(off_dt_strings, fdt, value)
#define fdt_set_off_mem_rsvmap(fdt, value) FDT_INTERNAL_HEADER_SETTER(off_mem_rsvmap, fdt, value)
#define fdt_set_version(fdt, value) FDT_INTERNAL_HEADER_SETTER(version, fdt, value)
#define fdt_set_last_comp_version(fdt, value) FDT_INTERNAL_HEADER_SETTER(last_comp_version, fdt, value)
#define fdt_set_boot_cpuid_phys(fdt, value) FDT_INTERNAL_HEADER_SETTER(boot_cpuid_phys, fdt, value)
#define fdt_set_size_dt_strings(fdt, value) FDT_INTERNAL_HEADER_SETTER(size_dt_strings, fdt, value)
#define fdt_set_size_dt_struct(fdt, value) FDT_INTERNAL_HEADER_SETTER(size_dt_struct, fdt, value)

namespace fdt_internal {

// Where the fields of a property and a node sit, counted from the tag.
// Blobs need not lie on a 4-byte boundary (their structure block even
// less), so the fields are reached by byte offsets and byte-wise loads.
constexpr uint32_t prop_len_field = 4;
constexpr uint32_t prop_nameoff_field = 8;
constexpr uint32_t prop_value_field = sizeof(fdt_property);
constexpr uint32_t node_name_field = FDT_TAGSIZE;
constexpr uint32_t rsv_size_field = 8;

// True when size bytes from start end at or before limit, without any
// wrap-around: all bound checks go through this, in 32 bits.
inline bool fits_below(uint32_t start, uint32_t size, uint32_t limit) {
  return start <= limit && size <= limit - start;
}

// The record is never null. Saying so lets the compiler drop the null half
// of the sanitizer's check on the field's address, which a fuzzing build
// would otherwise trace as a comparison at every load.
__attribute__((nonnull)) inline uint32_t load_field(const void *record, uint32_t field) {
  return load_be32((const char *)record + field);
}
inline void store_field(void *record, uint32_t field, uint32_t value) {
  store_be32((char *)record + field, value);
}

// The header checks every reader makes before it trusts the blob's layout:
// 8-byte alignment, a known magic, a readable version and a totalsize that
// fits an int. Gives the totalsize or a negative error number.
int32_t probe_for_reading(const void *fdt);

// Offset of the tag after the item with the given tag (FDT_BEGIN_NODE or
// FDT_PROP) that starts at offset, or -FDT_ERR_BADOFFSET when no such item
// starts there.
int check_tag_offset(const void *fdt, int offset, uint32_t tag);
inline int check_node_offset(const void *fdt, int offset) {
  return check_tag_offset(fdt, offset, FDT_BEGIN_NODE);
}

// The property (its tag) named name[0..namelen) of the node at nodeoffset, or null
// with *lenp (when not null) set to the error number. On success *lenp is
// the value's length and *poffset (when not null) the property's offset.
const char *find_property(const void *fdt, int nodeoffset, const char *name, int namelen,
                                  int *lenp, int *poffset);

}  // namespace fdt_internal
