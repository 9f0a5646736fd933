// The probe's device-tree reader (see probe_fdt.h).
#include "tests/probe/probe_fdt.h"

namespace {

constexpr uint32_t FDT_MAGIC = 0xD00DFEED;
constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_END_NODE = 2;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;
constexpr uint32_t FDT_END = 9;
// Anything larger is taken for a wild pointer, not a tree.
constexpr uint32_t FDT_LARGEST_TREE = 0x01000000;
// Returned for "no such token": past the end, or damage.
constexpr uint32_t NO_OFFSET = 0xFFFFFFFF;

bool same_text(const char *a, const char *b)
{
	while (*a != '\0' && *a == *b) {
		++a;
		++b;
	}
	return *a == *b;
}

uint32_t align4(uint32_t offset) { return (offset + 3) & ~3u; }

// Token at offset in the structure block, or FDT_END past its end.
uint32_t token_at(const probe_fdt &fdt, uint32_t offset)
{
	if (offset >= fdt.struct_size || fdt.struct_size - offset < 4)
		return FDT_END;
	return fdt_be32(fdt.blob + fdt.struct_offset + offset);
}

// Length of the NUL-terminated text at offset in the structure block
// (terminator included), or 0 when it runs past the block.
uint32_t text_size_at(const probe_fdt &fdt, uint32_t offset)
{
	const uint8_t *base = fdt.blob + fdt.struct_offset;
	for (uint32_t i = offset; i < fdt.struct_size; ++i)
		if (base[i] == '\0')
			return i - offset + 1;
	return 0;
}

// Offset just behind the token at offset, or NO_OFFSET for FDT_END and damage.
uint32_t next_token(const probe_fdt &fdt, uint32_t offset)
{
	switch (token_at(fdt, offset)) {
	case FDT_BEGIN_NODE: {
		uint32_t size = text_size_at(fdt, offset + 4);
		return size == 0 ? NO_OFFSET : align4(offset + 4 + size);
	}
	case FDT_PROP: {
		if (fdt.struct_size - offset < 12)
			return NO_OFFSET;
		uint32_t length = fdt_be32(fdt.blob + fdt.struct_offset + offset + 4);
		if (length > fdt.struct_size - offset - 12)
			return NO_OFFSET;
		return align4(offset + 12 + length);
	}
	case FDT_END_NODE:
	case FDT_NOP:
		return offset + 4;
	default:
		return NO_OFFSET;
	}
}

// Offset behind the FDT_END_NODE that closes the node at offset, or NO_OFFSET.
uint32_t skip_node(const probe_fdt &fdt, uint32_t node)
{
	int depth = 0;
	uint32_t offset = node;
	while (offset != NO_OFFSET) {
		uint32_t token = token_at(fdt, offset);
		if (token == FDT_BEGIN_NODE)
			++depth;
		else if (token == FDT_END_NODE && --depth == 0)
			return offset + 4;
		offset = next_token(fdt, offset);
	}
	return NO_OFFSET;
}

// First token inside the node that is no property (a child, or its end).
uint32_t after_properties(const probe_fdt &fdt, uint32_t node)
{
	uint32_t offset = next_token(fdt, node);
	while (offset != NO_OFFSET) {
		uint32_t token = token_at(fdt, offset);
		if (token != FDT_PROP && token != FDT_NOP)
			return offset;
		offset = next_token(fdt, offset);
	}
	return NO_OFFSET;
}

// Offset of the next FDT_BEGIN_NODE at offset, skipping no-ops; -1 otherwise.
int32_t node_at_or_after(const probe_fdt &fdt, uint32_t offset)
{
	while (offset != NO_OFFSET && token_at(fdt, offset) == FDT_NOP)
		offset = next_token(fdt, offset);
	if (offset == NO_OFFSET || token_at(fdt, offset) != FDT_BEGIN_NODE)
		return -1;
	return static_cast<int32_t>(offset);
}

// Does the node's name match the path component [component, component + size)?
// A component without a unit address also matches "name@unit".
bool name_matches(const char *name, const char *component, uint32_t size)
{
	for (uint32_t i = 0; i < size; ++i)
		if (name[i] != component[i])
			return false;
	return name[size] == '\0' || name[size] == '@';
}

}  // namespace

uint32_t fdt_be32(const uint8_t *p)
{
	return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool probe_fdt_open(probe_fdt &fdt, const void *address)
{
	fdt.blob = nullptr;
	const uint8_t *blob = static_cast<const uint8_t *>(address);
	if (blob == nullptr || (reinterpret_cast<uintptr_t>(blob) & 3) != 0)
		return false;
	if (fdt_be32(blob) != FDT_MAGIC)
		return false;
	uint32_t totalsize = fdt_be32(blob + 4);
	uint32_t struct_offset = fdt_be32(blob + 8);
	uint32_t strings_offset = fdt_be32(blob + 12);
	uint32_t strings_size = fdt_be32(blob + 32);
	uint32_t struct_size = fdt_be32(blob + 36);
	if (totalsize < 40 || totalsize > FDT_LARGEST_TREE)
		return false;
	if (struct_offset > totalsize || struct_size > totalsize - struct_offset)
		return false;
	if (strings_offset > totalsize || strings_size > totalsize - strings_offset)
		return false;
	fdt.blob = blob;
	fdt.totalsize = totalsize;
	fdt.struct_offset = struct_offset;
	fdt.struct_size = struct_size;
	fdt.strings_offset = strings_offset;
	fdt.strings_size = strings_size;
	return true;
}

int32_t probe_fdt_root(const probe_fdt &fdt)
{
	if (fdt.blob == nullptr)
		return -1;
	return node_at_or_after(fdt, 0);
}

const char *probe_fdt_name(const probe_fdt &fdt, int32_t node)
{
	if (node < 0 || text_size_at(fdt, static_cast<uint32_t>(node) + 4) == 0)
		return nullptr;
	return reinterpret_cast<const char *>(fdt.blob + fdt.struct_offset + node + 4);
}

int32_t probe_fdt_first_child(const probe_fdt &fdt, int32_t node)
{
	if (node < 0)
		return -1;
	return node_at_or_after(fdt, after_properties(fdt, static_cast<uint32_t>(node)));
}

int32_t probe_fdt_next_sibling(const probe_fdt &fdt, int32_t node)
{
	if (node < 0)
		return -1;
	return node_at_or_after(fdt, skip_node(fdt, static_cast<uint32_t>(node)));
}

int32_t probe_fdt_path(const probe_fdt &fdt, const char *path)
{
	int32_t node = probe_fdt_root(fdt);
	while (node >= 0 && *path != '\0') {
		while (*path == '/')
			++path;
		if (*path == '\0')
			break;
		uint32_t size = 0;
		while (path[size] != '\0' && path[size] != '/')
			++size;
		int32_t child = probe_fdt_first_child(fdt, node);
		while (child >= 0 && !name_matches(probe_fdt_name(fdt, child), path, size))
			child = probe_fdt_next_sibling(fdt, child);
		node = child;
		path += size;
	}
	return node;
}

bool probe_fdt_next_property(const probe_fdt &fdt, int32_t node, uint32_t &cursor,
			     probe_fdt_prop &prop)
{
	if (node < 0)
		return false;
	uint32_t offset = cursor == 0 ? next_token(fdt, static_cast<uint32_t>(node)) : cursor;
	while (offset != NO_OFFSET) {
		uint32_t token = token_at(fdt, offset);
		if (token != FDT_PROP && token != FDT_NOP)
			return false;
		uint32_t next = next_token(fdt, offset);
		if (token == FDT_PROP) {
			const uint8_t *header = fdt.blob + fdt.struct_offset + offset;
			uint32_t name_offset = fdt_be32(header + 8);
			if (name_offset < fdt.strings_size) {
				prop.name = reinterpret_cast<const char *>(
					fdt.blob + fdt.strings_offset + name_offset);
				prop.value = header + 12;
				prop.length = fdt_be32(header + 4);
				cursor = next;
				return true;
			}
		}
		offset = next;
	}
	return false;
}

const uint8_t *probe_fdt_property(const probe_fdt &fdt, int32_t node, const char *name,
				  uint32_t *length)
{
	uint32_t cursor = 0;
	probe_fdt_prop prop;
	while (probe_fdt_next_property(fdt, node, cursor, prop)) {
		if (same_text(prop.name, name)) {
			*length = prop.length;
			return prop.value;
		}
	}
	return nullptr;
}
