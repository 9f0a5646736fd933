// Editing a device-tree blob in place: the blob's totalsize is the room it
// may grow into. The editors need the blocks in the order memory
// reservations, structure, strings, followed by free room; fdt_open_into
// rewrites any readable blob into that form.
#include "fdt/fdt_internal.h"
#include "string_routines/string_routines.h"

using namespace fdt_internal;

namespace {

constexpr uint32_t editable_version = 17;
constexpr uint32_t oldest_version_without_struct_size = 16;
constexpr uint32_t mem_rsv_offset = FDT_ALIGN(sizeof(fdt_header), 8);
constexpr int32_t reserve_entry_size = sizeof(fdt_reserve_entry);

char *at(void *fdt, uint32_t offset) { return (char *)fdt + offset; }

// Room a value of len bytes takes in the structure block.
uint32_t tag_aligned(int len) { return FDT_TAGALIGN((uint32_t)len); }

// True unless the blocks lie after the header, in the order reservations,
// structure, strings, without overlap and inside totalsize.
bool blocks_misordered(const void *fdt, uint32_t mem_rsv_size, uint32_t struct_size) {
  uint32_t rsv = fdt_off_mem_rsvmap(fdt);
  uint32_t structure = fdt_off_dt_struct(fdt);
  uint32_t strings = fdt_off_dt_strings(fdt);
  return rsv < mem_rsv_offset || !fits_below(rsv, mem_rsv_size, structure) ||
         !fits_below(structure, struct_size, strings) ||
         !fits_below(strings, fdt_size_dt_strings(fdt), fdt_totalsize(fdt));
}

int probe_for_writing(void *fdt) {
  int32_t probe = probe_for_reading(fdt);
  if (probe < 0) return probe;
  if (fdt_version(fdt) < editable_version) return -FDT_ERR_BADVERSION;
  if (blocks_misordered(fdt, reserve_entry_size, fdt_size_dt_struct(fdt))) return -FDT_ERR_BADLAYOUT;
  if (fdt_version(fdt) > editable_version) fdt_set_version(fdt, editable_version);
  return 0;
}

// End of the blob's data (the strings block is last).
uint32_t data_size(const void *fdt) { return fdt_off_dt_strings(fdt) + fdt_size_dt_strings(fdt); }

// Replaces oldlen bytes at splicepoint with newlen bytes of room, moving
// everything behind them up to the end of the data (which the editors'
// header check has found inside totalsize).
int splice(void *fdt, void *splicepoint, uint32_t oldlen, uint32_t newlen) {
  char *p = (char *)splicepoint;
  uint32_t dsize = data_size(fdt);
  if (p < (char *)fdt || !fits_below((uint32_t)(p - (char *)fdt), oldlen, dsize)) return -FDT_ERR_BADOFFSET;
  uint32_t kept = dsize - oldlen;
  if (!fits_below(kept, newlen, fdt_totalsize(fdt))) return -FDT_ERR_NOSPACE;
  memmove(p + newlen, p + oldlen, (size_t)(((char *)fdt + dsize) - (p + oldlen)));
  return 0;
}

// A splice in the reservation block (grown_field off_dt_struct) or the
// structure block (grown_field size_dt_struct): what follows moves, so the
// field and the strings block's offset change by the difference.
int splice_block(void *fdt, void *p, uint32_t oldlen, uint32_t newlen, uint32_t grown_field) {
  int err = splice(fdt, p, oldlen, newlen);
  if (err) return err;
  uint32_t delta = newlen - oldlen;  // modulo 2^32, as the header fields are
  store_field(fdt, grown_field, load_field(fdt, grown_field) + delta);
  fdt_set_off_dt_strings(fdt, fdt_off_dt_strings(fdt) + delta);
  return 0;
}

int splice_struct(void *fdt, void *p, uint32_t oldlen, uint32_t newlen) {
  return splice_block(fdt, p, oldlen, newlen, offsetof(fdt_header, size_dt_struct));
}

// First place in the strings block where s with its NUL (len bytes in all)
// stands, also as the tail of a longer string.
const char *find_string(const char *strtab, uint32_t tabsize, const char *s, uint32_t len) {
  if (len > tabsize) return nullptr;
  const char *last = strtab + tabsize - len;
  for (const char *p = strtab; p <= last; ++p)
    if (memcmp(p, s, len) == 0) return p;
  return nullptr;
}

// Offset of s (len bytes with its NUL) in the strings block, appending it
// when it is not there yet; *added tells whether it was appended.
int find_or_add_string(void *fdt, const char *s, uint32_t len, bool *added) {
  char *strtab = at(fdt, fdt_off_dt_strings(fdt));
  uint32_t size = fdt_size_dt_strings(fdt);
  *added = false;
  if (const char *p = find_string(strtab, size, s, len)) return (int)(p - strtab);
  int err = splice(fdt, strtab + size, 0, len);
  if (err) return err;
  fdt_set_size_dt_strings(fdt, size + len);
  memcpy(strtab + size, s, len);
  *added = true;
  return (int)size;
}

// name is namelen bytes long, without its NUL.
int resize_property(void *fdt, int nodeoffset, const char *name, int namelen, int len, char **prop) {
  int oldlen;
  *prop = (char *)find_property(fdt, nodeoffset, name, namelen, &oldlen, nullptr);
  if (!*prop) return oldlen;
  int err = splice_struct(fdt, *prop + prop_value_field, tag_aligned(oldlen), tag_aligned(len));
  if (err) return err;
  store_field(*prop, prop_len_field, (uint32_t)len);
  return 0;
}

// A new property goes first in the node, straight after its name.
int add_property(void *fdt, int nodeoffset, const char *name, int namelen, int len, char **prop) {
  int next = check_node_offset(fdt, nodeoffset);
  if (next < 0) return next;
  bool added;
  uint32_t name_size = (uint32_t)namelen + 1;
  int nameoff = find_or_add_string(fdt, name, name_size, &added);
  if (nameoff < 0) return nameoff;
  *prop = (char *)fdt_offset_ptr_w(fdt, next, 0);
  int err = splice_struct(fdt, *prop, 0, (uint32_t)sizeof(fdt_property) + tag_aligned(len));
  if (err) {
    // Take back the name added for nothing (it is the last string).
    if (added) fdt_set_size_dt_strings(fdt, fdt_size_dt_strings(fdt) - name_size);
    return err;
  }
  store_field(*prop, 0, FDT_PROP);
  store_field(*prop, prop_len_field, (uint32_t)len);
  store_field(*prop, prop_nameoff_field, (uint32_t)nameoff);
  return 0;
}

int add_subnode_namelen(void *fdt, int parentoffset, const char *name, int namelen) {
  int err = probe_for_writing(fdt);
  if (err) return err;
  int offset = fdt_subnode_offset_namelen(fdt, parentoffset, name, namelen);
  if (offset >= 0) return -FDT_ERR_EXISTS;
  if (offset != -FDT_ERR_NOTFOUND) return offset;

  // The new node goes after the parent's properties, before its children.
  int next;
  if (fdt_next_tag(fdt, parentoffset, &next) != FDT_BEGIN_NODE) return -FDT_ERR_INTERNAL;
  uint32_t tag;
  do {
    offset = next;
    tag = fdt_next_tag(fdt, offset, &next);
  } while (tag == FDT_PROP || tag == FDT_NOP);

  uint32_t name_room = FDT_TAGALIGN((uint32_t)namelen + 1);
  int nodelen = (int)(sizeof(fdt_node_header) + name_room + FDT_TAGSIZE);
  char *nh = (char *)fdt_offset_ptr_w(fdt, offset, 0);
  if (!nh) return -FDT_ERR_BADSTRUCTURE;
  err = splice_struct(fdt, nh, 0, nodelen);
  if (err) return err;
  store_field(nh, 0, FDT_BEGIN_NODE);
  memset(nh + node_name_field, 0, name_room);
  memcpy(nh + node_name_field, name, (size_t)namelen);
  store_field(nh, (uint32_t)nodelen - FDT_TAGSIZE, FDT_END_NODE);
  return offset;
}

// Lays the three blocks out one after the other behind the header of
// new_fdt (which may be old, or overlap it).
void pack_blocks(const char *old, char *new_fdt, int mem_rsv_size, int struct_size) {
  uint32_t struct_off = mem_rsv_offset + (uint32_t)mem_rsv_size;
  uint32_t strings_off = struct_off + (uint32_t)struct_size;
  uint32_t strings_size = fdt_size_dt_strings(old);
  uint32_t old_struct_off = fdt_off_dt_struct(old);
  uint32_t old_strings_off = fdt_off_dt_strings(old);

  memmove(new_fdt + mem_rsv_offset, old + fdt_off_mem_rsvmap(old), (size_t)mem_rsv_size);
  fdt_set_off_mem_rsvmap(new_fdt, mem_rsv_offset);
  memmove(new_fdt + struct_off, old + old_struct_off, (size_t)struct_size);
  fdt_set_off_dt_struct(new_fdt, struct_off);
  fdt_set_size_dt_struct(new_fdt, (uint32_t)struct_size);
  memmove(new_fdt + strings_off, old + old_strings_off, strings_size);
  fdt_set_off_dt_strings(new_fdt, strings_off);
  fdt_set_size_dt_strings(new_fdt, strings_size);
}

int mem_rsv_block_size(const void *fdt) {
  int count = fdt_num_mem_rsv(fdt);
  return count < 0 ? count : (count + 1) * reserve_entry_size;
}

int move_blob(const void *fdt, void *buf, int bufsize) {
  if (bufsize < 0) return -FDT_ERR_NOSPACE;
  int32_t probe = probe_for_reading(fdt);
  if (probe < 0) return probe;
  if (fdt_totalsize(fdt) > (uint32_t)bufsize) return -FDT_ERR_NOSPACE;
  memmove(buf, fdt, fdt_totalsize(fdt));
  return 0;
}

// The empty tree, byte for byte: the header, one (terminating) reservation
// entry on a 16-byte boundary, and a structure block holding an empty root
// node; no strings. Copied whole, which takes less code than storing its
// fields one by one.
constexpr uint32_t empty_rsv_off = FDT_ALIGN(sizeof(fdt_header), sizeof(fdt_reserve_entry));
constexpr uint32_t empty_struct_off = empty_rsv_off + sizeof(fdt_reserve_entry);
constexpr uint32_t empty_struct_size = 4 * FDT_TAGSIZE;
constexpr uint32_t empty_tree_size = empty_struct_off + empty_struct_size;

struct empty_tree_bytes {
  uint8_t bytes[empty_tree_size] = {};

  constexpr empty_tree_bytes() {
    put(offsetof(fdt_header, magic), FDT_MAGIC);
    put(offsetof(fdt_header, totalsize), empty_tree_size);
    put(offsetof(fdt_header, off_dt_struct), empty_struct_off);
    put(offsetof(fdt_header, off_dt_strings), empty_tree_size);
    put(offsetof(fdt_header, off_mem_rsvmap), empty_rsv_off);
    put(offsetof(fdt_header, version), FDT_LAST_SUPPORTED_VERSION);
    put(offsetof(fdt_header, last_comp_version), FDT_LAST_COMPATIBLE_VERSION);
    put(offsetof(fdt_header, size_dt_struct), empty_struct_size);
    // The root's name is empty: one NUL, padded.
    put(empty_struct_off, FDT_BEGIN_NODE);
    put(empty_struct_off + 2 * FDT_TAGSIZE, FDT_END_NODE);
    put(empty_struct_off + 3 * FDT_TAGSIZE, FDT_END);
  }

  constexpr void put(uint32_t at, uint32_t value) {
    for (uint32_t i = 0; i < 4; i++) bytes[at + i] = (uint8_t)(value >> (24 - 8 * i));
  }
};
constexpr empty_tree_bytes empty_tree;

}  // namespace

extern "C" {

int fdt_open_into(const void *fdt, void *buf, int bufsize) {
  int32_t probe = probe_for_reading(fdt);
  if (probe < 0) return probe;

  int mem_rsv_size = mem_rsv_block_size(fdt);
  if (mem_rsv_size < 0) return mem_rsv_size;
  int struct_size;
  if (fdt_version(fdt) >= editable_version) {
    struct_size = (int)fdt_size_dt_struct(fdt);
  } else if (fdt_version(fdt) == oldest_version_without_struct_size) {
    // The structure block ends after its FDT_END tag.
    struct_size = 0;
    while (fdt_next_tag(fdt, struct_size, &struct_size) != FDT_END) {
    }
    if (struct_size < 0) return struct_size;
  } else {
    return -FDT_ERR_BADVERSION;
  }

  if (!blocks_misordered(fdt, mem_rsv_size, (uint32_t)struct_size)) {
    int err = move_blob(fdt, buf, bufsize);
    if (err) return err;
    fdt_set_version(buf, editable_version);
    fdt_set_size_dt_struct(buf, (uint32_t)struct_size);
    fdt_set_totalsize(buf, (uint32_t)bufsize);
    return 0;
  }

  // The blocks must be laid out anew; each must at least lie in the blob.
  uint32_t total = fdt_totalsize(fdt);
  if (!fits_below(fdt_off_dt_struct(fdt), (uint32_t)struct_size, total) ||
      !fits_below(fdt_off_dt_strings(fdt), fdt_size_dt_strings(fdt), total))
    return -FDT_ERR_TRUNCATED;
  int64_t newsize = (int64_t)mem_rsv_offset + mem_rsv_size + (uint32_t)struct_size +
                    fdt_size_dt_strings(fdt);
  if (bufsize < newsize) return -FDT_ERR_NOSPACE;

  // Build the new layout at the buffer's start, or, when that would
  // overwrite the old blob still being read, right after the old blob.
  uintptr_t old_start = (uintptr_t)fdt;
  uintptr_t old_end = old_start + (uintptr_t)total;
  char *tmp = (char *)buf;
  if ((uintptr_t)tmp + (uintptr_t)newsize > old_start && (uintptr_t)tmp < old_end) {
    tmp = (char *)old_end;
    if ((uintptr_t)tmp + (uintptr_t)newsize > (uintptr_t)buf + (uintptr_t)bufsize) return -FDT_ERR_NOSPACE;
  }
  pack_blocks((const char *)fdt, tmp, mem_rsv_size, struct_size);
  memmove(buf, tmp, (size_t)newsize);

  fdt_set_magic(buf, FDT_MAGIC);
  fdt_set_totalsize(buf, (uint32_t)bufsize);
  fdt_set_version(buf, editable_version);
  fdt_set_last_comp_version(buf, FDT_LAST_COMPATIBLE_VERSION);
  fdt_set_boot_cpuid_phys(buf, fdt_boot_cpuid_phys(fdt));
  return 0;
}

int fdt_pack(void *fdt) {
  int err = probe_for_writing(fdt);
  if (err) return err;
  int mem_rsv_size = mem_rsv_block_size(fdt);
  if (mem_rsv_size < 0) return mem_rsv_size;
  // Reservations that run on into the structure block cannot be packed in
  // place: the blocks behind them would be pushed past the blob's end.
  if (blocks_misordered(fdt, mem_rsv_size, fdt_size_dt_struct(fdt))) return -FDT_ERR_BADLAYOUT;
  pack_blocks((const char *)fdt, (char *)fdt, mem_rsv_size, (int)fdt_size_dt_struct(fdt));
  fdt_set_totalsize(fdt, data_size(fdt));
  return 0;
}

int fdt_create_empty_tree(void *buf, int bufsize) {
  if (bufsize < (int)empty_tree_size) return -FDT_ERR_NOSPACE;
  memset(buf, 0, (size_t)bufsize);
  memcpy(buf, empty_tree.bytes, empty_tree_size);
  return fdt_open_into(buf, buf, bufsize);
}

int fdt_add_subnode(void *fdt, int parentoffset, const char *name) {
  return add_subnode_namelen(fdt, parentoffset, name, (int)strlen(name));
}

int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  int err = probe_for_writing(fdt);
  if (err) return err;
  // A negative length cannot be stored; it would wreck the blob's layout.
  if (len < 0) return -FDT_ERR_BADVALUE;
  char *prop;
  int namelen = (int)strlen(name);
  err = resize_property(fdt, nodeoffset, name, namelen, len, &prop);
  if (err == -FDT_ERR_NOTFOUND) err = add_property(fdt, nodeoffset, name, namelen, len, &prop);
  if (err) return err;
  if (len) memcpy(prop + prop_value_field, val, (size_t)len);
  return 0;
}

int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  int proplen;
  void *value = fdt_getprop_w(fdt, nodeoffset, name, &proplen);
  if (!value) return proplen;
  if (proplen != len) return -FDT_ERR_NOSPACE;
  memcpy(value, val, (size_t)len);
  return 0;
}

int fdt_del_mem_rsv(void *fdt, int n) {
  int err = probe_for_writing(fdt);
  if (err) return err;
  // Entries are numbered from 0; there is nothing before the first.
  if (n < 0 || n >= fdt_num_mem_rsv(fdt)) return -FDT_ERR_NOTFOUND;
  char *re = at(fdt, fdt_off_mem_rsvmap(fdt) + (uint32_t)n * sizeof(fdt_reserve_entry));
  return splice_block(fdt, re, sizeof(fdt_reserve_entry), 0, offsetof(fdt_header, off_dt_struct));
}

}  // extern "C"
