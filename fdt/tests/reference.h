// The reference library (Debian's libfdt) behind other names, so that the
// differential tests can call it beside this library's prefixed copy.
#pragma once

#include <stdint.h>

#include <string>

namespace reference {

int check_header(const void *fdt);
int num_mem_rsv(const void *fdt);
uint32_t next_tag(const void *fdt, int offset, int *nextoffset);
int next_node(const void *fdt, int offset, int *depth);
const char *get_name(const void *fdt, int nodeoffset, int *lenp);
const char *get_string(const void *fdt, int stroffset, int *lenp);
int first_property_offset(const void *fdt, int nodeoffset);
int next_property_offset(const void *fdt, int offset);
int subnode_offset(const void *fdt, int parentoffset, const char *name);
int path_offset(const void *fdt, const char *path);
const void *getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);

int open_into(const void *fdt, void *buf, int bufsize);
int pack(void *fdt);
int create_empty_tree(void *buf, int bufsize);
int add_subnode(void *fdt, int parentoffset, const char *name);
int setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int del_mem_rsv(void *fdt, int n);

// The tree as the reference reads it: reservations, then every node in
// tree order with its properties in order and their values in hex.
std::string dump(const void *fdt);

}  // namespace reference
