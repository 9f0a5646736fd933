// Reading a device-tree blob: header checks, the tag walker, nodes, paths,
// properties and the memory reservation block.
//
// Offsets into the structure block are ints, as in the interface; bounds
// are checked as "fits below" (fdt_internal.h) so that no header value,
// however large, can wrap a check around.
#include "fdt/fdt_internal.h"
#include "string_routines/string_routines.h"

using namespace fdt_internal;

namespace {

constexpr uint32_t int32_max = 0x7fffffff;
constexpr uint32_t version_with_struct_size = 17;
constexpr uint32_t version_with_aligned_values = 16;
constexpr uint32_t blob_alignment = 8;

bool is_aligned_for_blob(const void *fdt) {
  return ((uintptr_t)fdt & (blob_alignment - 1)) == 0;
}

// Number of bytes of the structure block a reader may touch: what lies
// between the block's start and totalsize, and, from version 17 on, no more
// than the block's declared size.
uint32_t struct_limit(const void *fdt) {
  uint32_t total = fdt_totalsize(fdt);
  uint32_t start = fdt_off_dt_struct(fdt);
  uint32_t limit = start <= total ? total - start : 0;
  if (fdt_version(fdt) >= version_with_struct_size) {
    uint32_t size = fdt_size_dt_struct(fdt);
    if (size < limit) limit = size;
  }
  return limit;
}

size_t header_size_for(uint32_t version) {
  if (version <= 1) return FDT_V1_SIZE;
  if (version <= 2) return FDT_V2_SIZE;
  if (version <= 3) return FDT_V3_SIZE;
  if (version <= 16) return FDT_V16_SIZE;
  return FDT_V17_SIZE;
}

bool offset_in_blob(uint32_t header_size, uint32_t total, uint32_t offset) {
  return offset >= header_size && offset <= total;
}

bool block_in_blob(uint32_t header_size, uint32_t total, uint32_t start, uint32_t size) {
  return offset_in_blob(header_size, total, start) && fits_below(start, size, total);
}

// Before version 16 a property value of 8 bytes or more starts on an 8-byte
// boundary, with 4 bytes of padding after the property header when needed.
bool value_is_realigned(const void *fdt, uint32_t prop_offset, uint32_t len) {
  return fdt_version(fdt) < version_with_aligned_values && len >= 8 &&
         ((prop_offset + sizeof(fdt_property)) & 7) != 0;
}

// The checklen bytes at offset in the structure block, when they lie below
// limit (struct_limit); null when they do not. Then start + offset +
// checklen <= totalsize, so the sum does not wrap. Inlined: the tag walker,
// the library's hottest path, would otherwise pay a call per tag.
__attribute__((always_inline)) inline const char *struct_pointer(const void *fdt, int offset, uint32_t checklen,
                                                            uint32_t limit) {
  if (offset < 0 || !fits_below((uint32_t)offset, checklen, limit)) return nullptr;
  return (const char *)fdt + (fdt_off_dt_struct(fdt) + (uint32_t)offset);
}

// Offset just past the tag at tagp (at offset in the structure block) and
// the name or property header and value it announces, when all of that lies
// below limit; 0 when it does not, or the tag is unknown.
uint32_t tag_end(const void *fdt, const char *tagp, uint32_t tag, uint32_t offset, uint32_t limit) {
  // The tag is readable, so end <= limit; what follows it must fit in the
  // rest of the block.
  uint32_t end = offset + FDT_TAGSIZE;
  uint32_t rest = limit - end;
  if (tag == FDT_BEGIN_NODE) {
    const char *name = tagp + node_name_field;
    const char *nul = (const char *)memchr(name, '\0', rest);
    return nul ? end + (uint32_t)(nul - name) + 1 : 0;
  }
  if (tag == FDT_PROP) {
    constexpr uint32_t len_and_nameoff = sizeof(fdt_property) - FDT_TAGSIZE;
    if (rest < len_and_nameoff) return 0;
    uint32_t len = load_field(tagp, prop_len_field);
    uint32_t room = len;
    if (value_is_realigned(fdt, offset, len)) room += 4;
    if (room < len || room > rest - len_and_nameoff) return 0;
    return end + len_and_nameoff + room;
  }
  return tag == FDT_END || tag == FDT_END_NODE || tag == FDT_NOP ? end : 0;
}

bool string_equals(const void *fdt, int stroffset, const char *s, int len) {
  int slen;
  const char *p = fdt_get_string(fdt, stroffset, &slen);
  return p && slen == len && memcmp(p, s, (size_t)len) == 0;
}

// A node name matches "name" when equal to it, or when it is "name@unit"
// and name itself carries no unit address.
bool node_name_equals(const void *fdt, int offset, const char *s, int len) {
  int olen;
  const char *p = fdt_get_name(fdt, offset, &olen);
  if (!p || olen < len) return false;
  if (memcmp(p, s, (size_t)len) != 0) return false;
  if (p[len] == '\0') return true;
  return p[len] == '@' && !memchr(s, '@', (size_t)len);
}

// Offset of the first property tag from offset on (skipping NOPs), or
// -FDT_ERR_NOTFOUND when the node's properties end there.
int property_from(const void *fdt, int offset) {
  for (;;) {
    int next;
    uint32_t tag = fdt_next_tag(fdt, offset, &next);
    if (tag == FDT_END) return next >= 0 ? -FDT_ERR_BADSTRUCTURE : next;
    if (tag == FDT_PROP) return offset;
    if (tag != FDT_NOP) return -FDT_ERR_NOTFOUND;
    offset = next;
  }
}

// The first property after the node or property (by its tag) at offset.
int property_after(const void *fdt, int offset, uint32_t tag) {
  offset = check_tag_offset(fdt, offset, tag);
  return offset < 0 ? offset : property_from(fdt, offset);
}

int path_offset_namelen(const void *fdt, const char *path, int namelen);

// A path that does not begin with '/' begins with an alias: a property of
// /aliases whose value is the absolute path the alias stands for.
int alias_offset(const void *fdt, const char *alias, int alias_len) {
  int aliases = path_offset_namelen(fdt, "/aliases", 8);
  if (aliases < 0) return -FDT_ERR_BADPATH;
  int len;
  const char *target = (const char *)fdt_getprop_namelen(fdt, aliases, alias, alias_len, &len);
  // The value must be an absolute path ending inside the property: anything
  // else would send the lookup out of the blob or round in circles.
  if (!target || len < 2 || target[0] != '/' || target[len - 1] != '\0') return -FDT_ERR_BADPATH;
  return path_offset_namelen(fdt, target, (int)strlen(target));
}

int path_offset_namelen(const void *fdt, const char *path, int namelen) {
  int32_t probe = probe_for_reading(fdt);
  if (probe < 0) return probe;
  const char *end = path + namelen;
  const char *p = path;
  int offset = 0;
  if (*path != '/') {
    const char *slash = (const char *)memchr(path, '/', (size_t)(end - p));
    const char *alias_end = slash ? slash : end;
    offset = alias_offset(fdt, path, (int)(alias_end - path));
    if (offset < 0) return offset;
    p = alias_end;
  }
  while (p < end) {
    while (*p == '/') {
      ++p;
      if (p == end) return offset;
    }
    const char *slash = (const char *)memchr(p, '/', (size_t)(end - p));
    const char *name_end = slash ? slash : end;
    offset = fdt_subnode_offset_namelen(fdt, offset, p, (int)(name_end - p));
    if (offset < 0) return offset;
    p = name_end;
  }
  return offset;
}

}  // namespace

namespace fdt_internal {

__attribute__((noinline)) uint32_t load_be32(const void *p) { return fdt32_ld((const fdt32_t *)p); }
__attribute__((noinline)) void store_be32(void *p, uint32_t value) { fdt32_st(p, value); }

int32_t probe_for_reading(const void *fdt) {
  if (!is_aligned_for_blob(fdt)) return -FDT_ERR_ALIGNMENT;
  uint32_t magic = fdt_magic(fdt);
  if (magic == FDT_MAGIC) {
    if (fdt_version(fdt) < FDT_FIRST_SUPPORTED_VERSION ||
        fdt_last_comp_version(fdt) > FDT_LAST_SUPPORTED_VERSION)
      return -FDT_ERR_BADVERSION;
  } else if (magic == FDT_SW_MAGIC) {
    if (fdt_size_dt_struct(fdt) == 0) return -FDT_ERR_BADSTATE;
  } else {
    return -FDT_ERR_BADMAGIC;
  }
  uint32_t total = fdt_totalsize(fdt);
  return total < int32_max ? (int32_t)total : -FDT_ERR_TRUNCATED;
}

int check_tag_offset(const void *fdt, int offset, uint32_t tag) {
  if (offset < 0 || (offset & (FDT_TAGSIZE - 1)) != 0) return -FDT_ERR_BADOFFSET;
  if (fdt_next_tag(fdt, offset, &offset) != tag) return -FDT_ERR_BADOFFSET;
  return offset;
}

const char *find_property(const void *fdt, int nodeoffset, const char *name, int namelen, int *lenp,
                          int *poffset) {
  int offset;
  for (offset = fdt_first_property_offset(fdt, nodeoffset); offset >= 0;
       offset = fdt_next_property_offset(fdt, offset)) {
    // The walker has checked that the whole property lies in the block.
    const char *prop = (const char *)fdt_offset_ptr(fdt, offset, sizeof(fdt_property));
    if (string_equals(fdt, (int)load_field(prop, prop_nameoff_field), name, namelen)) {
      if (lenp) *lenp = (int)load_field(prop, prop_len_field);
      if (poffset) *poffset = offset;
      return prop;
    }
  }
  if (lenp) *lenp = offset;
  return nullptr;
}

}  // namespace fdt_internal

extern "C" {

const void *fdt_offset_ptr(const void *fdt, int offset, unsigned int checklen) {
  return struct_pointer(fdt, offset, checklen, struct_limit(fdt));
}

uint32_t fdt_next_tag(const void *fdt, int startoffset, int *nextoffset) {
  // The limit is read once and serves both the tag and what follows it.
  uint32_t limit = struct_limit(fdt);
  const char *tagp = struct_pointer(fdt, startoffset, FDT_TAGSIZE, limit);
  if (!tagp) {
    *nextoffset = -FDT_ERR_TRUNCATED;
    return FDT_END;
  }
  uint32_t tag = load_field(tagp, 0);
  uint32_t end = tag_end(fdt, tagp, tag, (uint32_t)startoffset, limit);
  // Past a readable tag, an early end means a damaged structure.
  if (!end) {
    *nextoffset = -FDT_ERR_BADSTRUCTURE;
    return FDT_END;
  }
  *nextoffset = (int)FDT_TAGALIGN(end);
  return tag;
}

const char *fdt_get_string(const void *fdt, int stroffset, int *lenp) {
  int err = probe_for_reading(fdt);
  if (err >= 0) {
    uint32_t total = (uint32_t)err;
    err = -FDT_ERR_BADOFFSET;
    // Offsets are taken modulo 2^32 from the block's start, as a sequential
    // writer's negative offsets need; the result must still lie in the blob.
    uint32_t start = (uint32_t)stroffset + fdt_off_dt_strings(fdt);
    uint32_t size = fdt_size_dt_strings(fdt);
    if (start < total) {
      uint32_t len = total - start;
      bool in_block = true;
      if (fdt_magic(fdt) == FDT_MAGIC) {
        if (stroffset < 0) {
          in_block = false;
        } else if (fdt_version(fdt) >= version_with_struct_size) {
          if ((uint32_t)stroffset >= size)
            in_block = false;
          else if (size - (uint32_t)stroffset < len)
            len = size - (uint32_t)stroffset;
        }
      } else {
        // Under construction, strings grow downwards from the end.
        uint32_t below_end = 0u - (uint32_t)stroffset;
        if (stroffset >= 0 || below_end > size)
          in_block = false;
        else if (below_end < len)
          len = below_end;
      }
      if (in_block) {
        const char *s = (const char *)fdt + start;
        const char *nul = (const char *)memchr(s, '\0', len);
        if (nul) {
          if (lenp) *lenp = (int)(nul - s);
          return s;
        }
        err = -FDT_ERR_TRUNCATED;
      }
    }
  }
  if (lenp) *lenp = err;
  return nullptr;
}

const char *fdt_get_name(const void *fdt, int nodeoffset, int *lenp) {
  int err = probe_for_reading(fdt);
  if (err >= 0) err = check_node_offset(fdt, nodeoffset);
  if (err >= 0) {
    const char *name = (const char *)fdt_offset_ptr(fdt, nodeoffset, FDT_TAGSIZE) + node_name_field;
    if (fdt_version(fdt) < version_with_aligned_values) {
      // Old blobs hold the full path; the name is its last component.
      const char *slash = strrchr(name, '/');
      if (!slash) {
        err = -FDT_ERR_BADSTRUCTURE;
        name = nullptr;
      } else {
        name = slash + 1;
      }
    }
    if (name) {
      if (lenp) *lenp = (int)strlen(name);
      return name;
    }
  }
  if (lenp) *lenp = err;
  return nullptr;
}

int fdt_first_property_offset(const void *fdt, int nodeoffset) {
  return property_after(fdt, nodeoffset, FDT_BEGIN_NODE);
}

int fdt_next_property_offset(const void *fdt, int offset) {
  return property_after(fdt, offset, FDT_PROP);
}

int fdt_check_header(const void *fdt) {
  if (!is_aligned_for_blob(fdt)) return -FDT_ERR_ALIGNMENT;
  if (fdt_magic(fdt) != FDT_MAGIC) return -FDT_ERR_BADMAGIC;
  uint32_t version = fdt_version(fdt);
  uint32_t last_comp = fdt_last_comp_version(fdt);
  if (version < FDT_FIRST_SUPPORTED_VERSION || last_comp > FDT_LAST_SUPPORTED_VERSION ||
      version < last_comp)
    return -FDT_ERR_BADVERSION;

  uint32_t header_size = (uint32_t)header_size_for(version);
  uint32_t total = fdt_totalsize(fdt);
  if (total < header_size || total > int32_max) return -FDT_ERR_TRUNCATED;
  if (!offset_in_blob(header_size, total, fdt_off_mem_rsvmap(fdt))) return -FDT_ERR_TRUNCATED;
  // Before version 17 the structure block's size is not recorded.
  bool struct_ok = version < version_with_struct_size
                       ? offset_in_blob(header_size, total, fdt_off_dt_struct(fdt))
                       : block_in_blob(header_size, total, fdt_off_dt_struct(fdt),
                                       fdt_size_dt_struct(fdt));
  if (!struct_ok) return -FDT_ERR_TRUNCATED;
  if (!block_in_blob(header_size, total, fdt_off_dt_strings(fdt), fdt_size_dt_strings(fdt)))
    return -FDT_ERR_TRUNCATED;
  return 0;
}

int fdt_num_mem_rsv(const void *fdt) {
  uint32_t total = fdt_totalsize(fdt);
  uint32_t entry = fdt_off_mem_rsvmap(fdt);
  // The block ends with an entry of size 0, which must lie in the blob.
  for (int n = 0; fits_below(entry, sizeof(fdt_reserve_entry), total); ++n, entry += sizeof(fdt_reserve_entry)) {
    const char *re = (const char *)fdt + entry;
    if ((load_field(re, rsv_size_field) | load_field(re, rsv_size_field + 4)) == 0) return n;
  }
  return -FDT_ERR_TRUNCATED;
}

int fdt_next_node(const void *fdt, int offset, int *depth) {
  int next = 0;
  if (offset >= 0) {
    next = check_node_offset(fdt, offset);
    if (next < 0) return next;
  }
  uint32_t tag;
  do {
    offset = next;
    tag = fdt_next_tag(fdt, offset, &next);
    if (tag == FDT_BEGIN_NODE) {
      if (depth) ++*depth;
    } else if (tag == FDT_END_NODE) {
      if (depth && --*depth < 0) return next;
    } else if (tag == FDT_END) {
      // A clean end, or (without depth tracking) a structure block that
      // simply runs out, means there are no more nodes.
      if (next >= 0 || (next == -FDT_ERR_TRUNCATED && !depth)) return -FDT_ERR_NOTFOUND;
      return next;
    }
  } while (tag != FDT_BEGIN_NODE);
  return offset;
}

int fdt_subnode_offset_namelen(const void *fdt, int offset, const char *name, int namelen) {
  int32_t probe = probe_for_reading(fdt);
  if (probe < 0) return probe;
  int depth = 0;
  for (; offset >= 0 && depth >= 0; offset = fdt_next_node(fdt, offset, &depth))
    if (depth == 1 && node_name_equals(fdt, offset, name, namelen)) return offset;
  return depth < 0 ? -FDT_ERR_NOTFOUND : offset;
}

int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name) {
  return fdt_subnode_offset_namelen(fdt, parentoffset, name, (int)strlen(name));
}

int fdt_path_offset(const void *fdt, const char *path) {
  return path_offset_namelen(fdt, path, (int)strlen(path));
}

const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp) {
  int poffset;
  const char *prop = find_property(fdt, nodeoffset, name, namelen, lenp, &poffset);
  if (!prop) return nullptr;
  const char *value = prop + prop_value_field;
  return value_is_realigned(fdt, (uint32_t)poffset, load_field(prop, prop_len_field)) ? value + 4 : value;
}

const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp) {
  return fdt_getprop_namelen(fdt, nodeoffset, name, (int)strlen(name), lenp);
}

}  // extern "C"
