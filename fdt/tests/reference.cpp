/*
 * Passes each call straight to libfdt and hands its result or error code back unchanged; the
 * wrappers keep no state. The prefix header must stay out of this source: its macros would turn
 * these fdt_ calls into calls to the prefixed copy, and the comparison would check that library
 * against itself. The text dump is built on the same library, in one walk over the reservations,
 * nodes and properties.
 */
#include "reference.h"

#include <libfdt.h>

#include <cstdio>

namespace reference {

int check_header(const void *fdt) { return fdt_check_header(fdt); }
int num_mem_rsv(const void *fdt) { return fdt_num_mem_rsv(fdt); }
uint32_t next_tag(const void *fdt, int offset, int *nextoffset) {
  return fdt_next_tag(fdt, offset, nextoffset);
}
int next_node(const void *fdt, int offset, int *depth) { return fdt_next_node(fdt, offset, depth); }
const char *get_name(const void *fdt, int nodeoffset, int *lenp) {
  return fdt_get_name(fdt, nodeoffset, lenp);
}
const char *get_string(const void *fdt, int stroffset, int *lenp) {
  return fdt_get_string(fdt, stroffset, lenp);
}
int first_property_offset(const void *fdt, int nodeoffset) {
  return fdt_first_property_offset(fdt, nodeoffset);
}
int next_property_offset(const void *fdt, int offset) { return fdt_next_property_offset(fdt, offset); }
int subnode_offset(const void *fdt, int parentoffset, const char *name) {
  return fdt_subnode_offset(fdt, parentoffset, name);
}
int path_offset(const void *fdt, const char *path) { return fdt_path_offset(fdt, path); }
const void *getprop(const void *fdt, int nodeoffset, const char *name, int *lenp) {
  return fdt_getprop(fdt, nodeoffset, name, lenp);
}

int open_into(const void *fdt, void *buf, int bufsize) { return fdt_open_into(fdt, buf, bufsize); }
int pack(void *fdt) { return fdt_pack(fdt); }
int create_empty_tree(void *buf, int bufsize) { return fdt_create_empty_tree(buf, bufsize); }
int add_subnode(void *fdt, int parentoffset, const char *name) {
  return fdt_add_subnode(fdt, parentoffset, name);
}
int setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  return fdt_setprop(fdt, nodeoffset, name, val, len);
}
int setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  return fdt_setprop_inplace(fdt, nodeoffset, name, val, len);
}
int del_mem_rsv(void *fdt, int n) { return fdt_del_mem_rsv(fdt, n); }

std::string dump(const void *fdt) {
  std::string out;
  // Fits the longest reservation line: 52 characters with two 16-digit numbers, plus the
  // terminator.
  char line[64];
  // A negative count, libfdt's error result, skips the loop.
  int count = fdt_num_mem_rsv(fdt);
  for (int i = 0; i < count; ++i) {
    uint64_t address, size;
    fdt_get_mem_rsv(fdt, i, &address, &size);
    std::snprintf(line, sizeof line, "/memreserve/ %#llx %#llx;\n", (unsigned long long)address,
                  (unsigned long long)size);
    out += line;
  }
  int depth = 0;
  // Starting at -1 makes the first step find the root and raise depth from 0 to 1. A negative
  // offset, for the end or an error, stops the walk.
  for (int node = fdt_next_node(fdt, -1, &depth); node >= 0 && depth > 0;
       node = fdt_next_node(fdt, node, &depth)) {
    out += std::string(2 * (depth - 1), ' ');
    const char *name = fdt_get_name(fdt, node, nullptr);
    // The root's empty name prints as a slash, a null name as a question mark.
    out += name ? (*name ? name : "/") : "?";
    out += "\n";
    int prop;
    fdt_for_each_property_offset(prop, fdt, node) {
      const char *prop_name;
      int len;
      const uint8_t *value = (const uint8_t *)fdt_getprop_by_offset(fdt, prop, &prop_name, &len);
      // Two spaces deeper than the node's own line: bytes 1 and 2 in a root property reg give "
      // reg = 01 02".
      out += std::string(2 * depth, ' ') + (prop_name ? prop_name : "?") + " =";
      for (int i = 0; value && i < len; ++i) {
        std::snprintf(line, sizeof line, " %02x", value[i]);
        out += line;
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace reference
