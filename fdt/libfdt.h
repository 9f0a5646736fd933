// Flattened device-tree library: reading, checking, editing, packing and
// creating device-tree blobs (magic 0xd00dfeed, big-endian header and
// cells, structure and strings blocks on 4-byte boundaries).
//
// The functions keep libfdt's names, signatures, results and negative error
// numbers, so calls read as libfdt calls. Everything read is checked against
// the blob's own header: a damaged or hostile blob yields an error number,
// never an access outside the blob (or, for the writers, outside the buffer
// size the blob's header gives).
//
// The same sources build for the image (ARM state, ARMv4 and later, no
// writable globals, constants reached relative to the program counter, so
// they run before the image has fixed anything up) and for the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

// Blob layout

#define FDT_MAGIC 0xd00dfeed
#define FDT_SW_MAGIC (~FDT_MAGIC)  // a blob still under sequential construction
#define FDT_TAGSIZE sizeof(fdt32_t)

#define FDT_BEGIN_NODE 0x1
#define FDT_END_NODE 0x2
#define FDT_PROP 0x3
#define FDT_NOP 0x4
#define FDT_END 0x9

#define FDT_V1_SIZE (7 * sizeof(fdt32_t))
#define FDT_V2_SIZE (FDT_V1_SIZE + sizeof(fdt32_t))
#define FDT_V3_SIZE (FDT_V2_SIZE + sizeof(fdt32_t))
#define FDT_V16_SIZE FDT_V3_SIZE
#define FDT_V17_SIZE (FDT_V16_SIZE + sizeof(fdt32_t))

#define FDT_FIRST_SUPPORTED_VERSION 0x02
#define FDT_LAST_COMPATIBLE_VERSION 0x10
#define FDT_LAST_SUPPORTED_VERSION 0x11

#define FDT_ALIGN(x, a) (((x) + (a) - 1) & ~((a) - 1))
#define FDT_TAGALIGN(x) (FDT_ALIGN((x), FDT_TAGSIZE))

// Error numbers; functions return them negated.
#define FDT_ERR_NOTFOUND 1
#define FDT_ERR_EXISTS 2
#define FDT_ERR_NOSPACE 3
#define FDT_ERR_BADOFFSET 4
#define FDT_ERR_BADPATH 5
#define FDT_ERR_BADPHANDLE 6
#define FDT_ERR_BADSTATE 7
#define FDT_ERR_TRUNCATED 8
#define FDT_ERR_BADMAGIC 9
#define FDT_ERR_BADVERSION 10
#define FDT_ERR_BADSTRUCTURE 11
#define FDT_ERR_BADLAYOUT 12
#define FDT_ERR_INTERNAL 13
#define FDT_ERR_BADNCELLS 14
#define FDT_ERR_BADVALUE 15
#define FDT_ERR_BADOVERLAY 16
#define FDT_ERR_NOPHANDLES 17
#define FDT_ERR_BADFLAGS 18
#define FDT_ERR_ALIGNMENT 19
#define FDT_ERR_MAX 19

struct fdt_header {
  fdt32_t magic;
  fdt32_t totalsize;
  fdt32_t off_dt_struct;
  fdt32_t off_dt_strings;
  fdt32_t off_mem_rsvmap;
  fdt32_t version;
  fdt32_t last_comp_version;
  fdt32_t boot_cpuid_phys;    // version 2 and later
  fdt32_t size_dt_strings;    // version 3 and later
  fdt32_t size_dt_struct;     // version 17 and later
};

struct fdt_reserve_entry {
  fdt64_t address;
  fdt64_t size;
};

struct fdt_node_header {
  fdt32_t tag;
  char name[];
};

struct fdt_property {
  fdt32_t tag;
  fdt32_t len;
  fdt32_t nameoff;
  char data[];
};

#ifdef __cplusplus
static_assert(sizeof(struct fdt_header) == FDT_V17_SIZE, "header is ten words");
static_assert(sizeof(struct fdt_reserve_entry) == 16, "reservation entry is two 64-bit words");
static_assert(sizeof(struct fdt_property) == 12, "property header is three words");
#endif

// Big-endian access. Loads and stores go byte by byte: a blob may sit at
// any address, and the image runs on processors without unaligned access.

static inline uint32_t fdt32_ld(const fdt32_t *p) {
  const uint8_t *b = (const uint8_t *)p;
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static inline void fdt32_st(void *p, uint32_t value) {
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)(value >> 24);
  b[1] = (uint8_t)(value >> 16);
  b[2] = (uint8_t)(value >> 8);
  b[3] = (uint8_t)value;
}

static inline uint64_t fdt64_ld(const fdt64_t *p) {
  const fdt32_t *w = (const fdt32_t *)p;
  return ((uint64_t)fdt32_ld(w) << 32) | fdt32_ld(w + 1);
}

static inline void fdt64_st(void *p, uint64_t value) {
  fdt32_st(p, (uint32_t)(value >> 32));
  fdt32_st((uint8_t *)p + 4, (uint32_t)value);
}

// Conversions of values held in a variable (the blob's byte order is big
// endian; the processors this runs on are little endian).
static inline uint32_t fdt32_to_cpu(fdt32_t x) { return fdt32_ld(&x); }
static inline fdt32_t cpu_to_fdt32(uint32_t x) {
  fdt32_t r;
  fdt32_st(&r, x);
  return r;
}
static inline uint64_t fdt64_to_cpu(fdt64_t x) { return fdt64_ld(&x); }
static inline fdt64_t cpu_to_fdt64(uint64_t x) {
  fdt64_t r;
  fdt64_st(&r, x);
  return r;
}

// Header fields

// By offset rather than member access: the header may sit at any address.
#define fdt_get_header(fdt, field) \
  (fdt32_ld((const fdt32_t *)((const char *)(fdt) + offsetof(struct fdt_header, field))))
#define fdt_magic(fdt) (fdt_get_header(fdt, magic))
#define fdt_totalsize(fdt) (fdt_get_header(fdt, totalsize))
#define fdt_off_dt_struct(fdt) (fdt_get_header(fdt, off_dt_struct))
#define fdt_off_dt_strings(fdt) (fdt_get_header(fdt, off_dt_strings))
#define fdt_off_mem_rsvmap(fdt) (fdt_get_header(fdt, off_mem_rsvmap))
#define fdt_version(fdt) (fdt_get_header(fdt, version))
#define fdt_last_comp_version(fdt) (fdt_get_header(fdt, last_comp_version))
#define fdt_boot_cpuid_phys(fdt) (fdt_get_header(fdt, boot_cpuid_phys))
#define fdt_size_dt_strings(fdt) (fdt_get_header(fdt, size_dt_strings))
#define fdt_size_dt_struct(fdt) (fdt_get_header(fdt, size_dt_struct))

#define FDT_DEFINE_HEADER_SETTER(name)                          \
  static inline void fdt_set_##name(void *fdt, uint32_t value) { \
    fdt32_st((char *)fdt + offsetof(struct fdt_header, name), value); \
  }
FDT_DEFINE_HEADER_SETTER(magic)
FDT_DEFINE_HEADER_SETTER(totalsize)
FDT_DEFINE_HEADER_SETTER(off_dt_struct)
FDT_DEFINE_HEADER_SETTER(off_dt_strings)
FDT_DEFINE_HEADER_SETTER(off_mem_rsvmap)
FDT_DEFINE_HEADER_SETTER(version)
FDT_DEFINE_HEADER_SETTER(last_comp_version)
FDT_DEFINE_HEADER_SETTER(boot_cpuid_phys)
FDT_DEFINE_HEADER_SETTER(size_dt_strings)
FDT_DEFINE_HEADER_SETTER(size_dt_struct)
#undef FDT_DEFINE_HEADER_SETTER

#ifdef __cplusplus
extern "C" {
#endif

// Low-level walkers

// Pointer to len bytes at offset in the structure block, or null when they
// do not lie wholly inside it.
const void *fdt_offset_ptr(const void *fdt, int offset, unsigned int checklen);

// Tag at offset; *nextoffset receives the offset of the following tag, or a
// negative error number when the tag is FDT_END because the structure ended
// early or is damaged.
uint32_t fdt_next_tag(const void *fdt, int offset, int *nextoffset);

// The NUL-terminated string at stroffset in the strings block; *lenp (when
// not null) receives its length or a negative error number.
const char *fdt_get_string(const void *fdt, int stroffset, int *lenp);

const char *fdt_get_name(const void *fdt, int nodeoffset, int *lenp);
int fdt_first_property_offset(const void *fdt, int nodeoffset);
int fdt_next_property_offset(const void *fdt, int offset);

// Reading

int fdt_check_header(const void *fdt);
int fdt_num_mem_rsv(const void *fdt);

// Next node in tree order after offset (offset < 0: the root node). With a
// depth pointer, *depth is raised on entering a child and lowered on leaving
// a node; the walk stops with the offset after the END_NODE that takes
// *depth below 0.
int fdt_next_node(const void *fdt, int offset, int *depth);

int fdt_subnode_offset_namelen(const void *fdt, int parentoffset, const char *name, int namelen);
int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name);
int fdt_path_offset(const void *fdt, const char *path);

const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp);
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);

// Editing. The blob's totalsize is the room the editors may use.

int fdt_open_into(const void *fdt, void *buf, int bufsize);
int fdt_pack(void *fdt);
int fdt_create_empty_tree(void *buf, int bufsize);
int fdt_add_subnode(void *fdt, int parentoffset, const char *name);
int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int fdt_del_mem_rsv(void *fdt, int n);

#ifdef __cplusplus
}
#endif

static inline void *fdt_offset_ptr_w(void *fdt, int offset, int checklen) {
  return (void *)(uintptr_t)fdt_offset_ptr(fdt, offset, (unsigned int)checklen);
}

static inline void *fdt_getprop_w(void *fdt, int nodeoffset, const char *name, int *lenp) {
  return (void *)(uintptr_t)fdt_getprop(fdt, nodeoffset, name, lenp);
}

static inline int fdt_setprop_u32(void *fdt, int nodeoffset, const char *name, uint32_t val) {
  fdt32_t cell = cpu_to_fdt32(val);
  return fdt_setprop(fdt, nodeoffset, name, &cell, sizeof(cell));
}

static inline int fdt_setprop_u64(void *fdt, int nodeoffset, const char *name, uint64_t val) {
  fdt64_t cells = cpu_to_fdt64(val);
  return fdt_setprop(fdt, nodeoffset, name, &cells, sizeof(cells));
}

static inline int fdt_setprop_inplace_u32(void *fdt, int nodeoffset, const char *name,
                                          uint32_t val) {
  fdt32_t cell = cpu_to_fdt32(val);
  return fdt_setprop_inplace(fdt, nodeoffset, name, &cell, sizeof(cell));
}

static inline int fdt_setprop_inplace_u64(void *fdt, int nodeoffset, const char *name,
                                          uint64_t val) {
  fdt64_t cells = cpu_to_fdt64(val);
  return fdt_setprop_inplace(fdt, nodeoffset, name, &cells, sizeof(cells));
}
