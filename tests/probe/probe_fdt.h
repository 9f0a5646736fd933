// A small reader of flattened device trees for the probe's report: enough to
// find a node by path, read its properties and walk its children. It checks
// every offset against the blob's totalsize, so a damaged tree ends a walk
// instead of running off into memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct probe_fdt {
	const uint8_t *blob;	// null: no tree
	uint32_t totalsize;
	uint32_t struct_offset;
	uint32_t struct_size;
	uint32_t strings_offset;
	uint32_t strings_size;
};

// Big-endian 32-bit value at p, read byte by byte (p need not be aligned).
uint32_t fdt_be32(const uint8_t *p);

// Fills fdt from the blob at address; false (and fdt.blob null) when the
// blob is no device tree.
bool probe_fdt_open(probe_fdt &fdt, const void *address);

// Offsets are offsets into the structure block of a FDT_BEGIN_NODE token; -1
// means not found.
int32_t probe_fdt_root(const probe_fdt &fdt);
int32_t probe_fdt_path(const probe_fdt &fdt, const char *path);
int32_t probe_fdt_first_child(const probe_fdt &fdt, int32_t node);
int32_t probe_fdt_next_sibling(const probe_fdt &fdt, int32_t node);
// The node's name (NUL-terminated, inside the blob), or null.
const char *probe_fdt_name(const probe_fdt &fdt, int32_t node);
struct probe_fdt_prop {
	const char *name;
	const uint8_t *value;
	uint32_t length;
};

// Walks the properties of a node in tree order: start with cursor = 0; each
// call fills prop and returns true, until the node has no more.
bool probe_fdt_next_property(const probe_fdt &fdt, int32_t node, uint32_t &cursor,
			     probe_fdt_prop &prop);
// A property's value and length, or null when the node has no such property.
const uint8_t *probe_fdt_property(const probe_fdt &fdt, int32_t node, const char *name,
				  uint32_t *length);
