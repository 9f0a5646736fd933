// The report of a kernel started through the EFI stub: what the hand-over
// tree's /chosen says about the firmware, checked against the memory it
// points to.
//
// uefi.bootargs: the command line the stub passed on
// uefi.system_table, uefi.system_table.signature=ok|bad
// uefi.mmap.start/size/desc_size/desc_ver: the four memory-map properties
// uefi.mmap=ok|placeholder|bad: the map can be walked, and holds the
//   hand-over tree, the kernel and the map itself in loader-data regions
// uefi.mmap.entries, uefi.mmap.runtime, uefi.mmap.runtime_virtual=
//   identity|moved|zero|mixed
// uefi.state.*: the processor-state table's four words
// uefi.memreserve=found|none
//
// The firmware may have moved its runtime data to virtual addresses: the
// system table's pointers are translated back through the map's runtime
// descriptors.
#include "tests/probe/probe_report.h"

namespace {

constexpr uint32_t DESCRIPTOR_MIN_SIZE = 40;
constexpr uint32_t EFI_LOADER_DATA = 2;
constexpr uint32_t EFI_MAX_MEMORY_TYPE = 16;
constexpr uint32_t ATTRIBUTE_RUNTIME_HIGH = 0x80000000u;	// bit 63
constexpr uint32_t CONFIGURATION_ENTRY_SIZE = 20;
constexpr uint32_t CONFIGURATION_ENTRIES_MOST = 256;
constexpr uint32_t MAP_SIZE_MOST = 0x100000;

// EF79E4AA-3C3D-4989-B902-07A943E550D2 and 888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2,
// in the byte order they are stored in.
constexpr uint8_t PROCESSOR_STATE_GUID[16] = {0xAA, 0xE4, 0x79, 0xEF, 0x3D, 0x3C, 0x89, 0x49,
					      0xB9, 0x02, 0x07, 0xA9, 0x43, 0xE5, 0x50, 0xD2};
constexpr uint8_t MEMORY_RESERVE_GUID[16] = {0xC6, 0xB0, 0x8E, 0x88, 0xDE, 0x8E, 0xF5, 0x4F,
					     0xA8, 0xF0, 0x9A, 0xEE, 0x5C, 0xB9, 0x77, 0xC2};

uint32_t le32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
	       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool same_bytes(const uint8_t *a, const uint8_t *b, uint32_t count)
{
	for (uint32_t i = 0; i < count; ++i)
		if (a[i] != b[i])
			return false;
	return true;
}

// A /chosen property of exactly `length` bytes, or null.
const uint8_t *chosen_property(const probe_fdt &fdt, const char *name, uint32_t length)
{
	uint32_t actual = 0;
	const uint8_t *value = probe_fdt_property(fdt, probe_fdt_path(fdt, "/chosen"), name, &actual);
	return actual == length ? value : nullptr;
}

// A 64-bit property whose upper half must be 0 (the stub hands on 32-bit
// addresses only); false otherwise.
bool chosen_address(const probe_fdt &fdt, const char *name, uint32_t *address)
{
	const uint8_t *value = chosen_property(fdt, name, 8);
	if (value == nullptr || fdt_be32(value) != 0)
		return false;
	*address = fdt_be32(value + 4);
	return true;
}

struct memory_map {
	const uint8_t *start;
	uint32_t size;
	uint32_t desc_size;
};

struct descriptor {
	uint32_t type;
	uint64_t physical_start;
	uint64_t virtual_start;
	uint64_t pages;
	bool runtime;
};

descriptor read_descriptor(const uint8_t *p)
{
	descriptor d;
	d.type = le32(p);
	d.physical_start = le32(p + 8) | (static_cast<uint64_t>(le32(p + 12)) << 32);
	d.virtual_start = le32(p + 16) | (static_cast<uint64_t>(le32(p + 20)) << 32);
	d.pages = le32(p + 24) | (static_cast<uint64_t>(le32(p + 28)) << 32);
	d.runtime = (le32(p + 36) & ATTRIBUTE_RUNTIME_HIGH) != 0;
	return d;
}

bool contains(uint64_t start, uint64_t pages, uint64_t address)
{
	return address >= start && address - start < (pages << 12);
}

// Type of the region that holds `address`, or EFI_MAX_MEMORY_TYPE.
uint32_t region_type(const memory_map &map, uint32_t address)
{
	for (uint32_t at = 0; at < map.size; at += map.desc_size) {
		descriptor d = read_descriptor(map.start + at);
		if (contains(d.physical_start, d.pages, address))
			return d.type;
	}
	return EFI_MAX_MEMORY_TYPE;
}

// Physical address of a pointer the firmware may have moved to its runtime
// virtual addresses.
uint32_t physical_address(const memory_map &map, uint32_t address)
{
	for (uint32_t at = 0; at < map.size; at += map.desc_size) {
		descriptor d = read_descriptor(map.start + at);
		if (d.runtime && d.virtual_start != d.physical_start &&
		    contains(d.virtual_start, d.pages, address))
			return static_cast<uint32_t>(d.physical_start + (address - d.virtual_start));
	}
	return address;
}

// Reads and checks the four memory-map properties; false when the map
// cannot be walked.
bool report_memory_map(const probe_context &context, memory_map &map)
{
	const probe_fdt &fdt = context.fdt;
	const uint8_t *start = chosen_property(fdt, "tarvo,uefi-mmap-start", 8);
	const uint8_t *size = chosen_property(fdt, "tarvo,uefi-mmap-size", 4);
	const uint8_t *desc_size = chosen_property(fdt, "tarvo,uefi-mmap-desc-size", 4);
	const uint8_t *desc_ver = chosen_property(fdt, "tarvo,uefi-mmap-desc-ver", 4);
	if (start == nullptr || size == nullptr || desc_size == nullptr || desc_ver == nullptr) {
		report_text("uefi.mmap", "missing");
		return false;
	}
	report_line line;
	line_begin(line, "uefi.mmap.start");
	line_hex64(line, fdt_be32(start), fdt_be32(start + 4));
	line_end(line);
	report_hex("uefi.mmap.size", fdt_be32(size));
	report_hex("uefi.mmap.desc_size", fdt_be32(desc_size));
	report_hex("uefi.mmap.desc_ver", fdt_be32(desc_ver));

	const uint8_t all_ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
	if (same_bytes(start, all_ones, 8) || same_bytes(size, all_ones, 4) ||
	    same_bytes(desc_size, all_ones, 4) || same_bytes(desc_ver, all_ones, 4)) {
		report_text("uefi.mmap", "placeholder");
		return false;
	}

	map.start = reinterpret_cast<const uint8_t *>(fdt_be32(start + 4));
	map.size = fdt_be32(size);
	map.desc_size = fdt_be32(desc_size);
	if (fdt_be32(start) != 0 || map.desc_size < DESCRIPTOR_MIN_SIZE || map.size == 0 ||
	    map.size > MAP_SIZE_MOST) {
		report_text("uefi.mmap", "bad");
		return false;
	}

	uint32_t entries = 0, runtime = 0, identity = 0, zero = 0, moved = 0;
	bool types_ok = true;
	uint32_t at = 0;
	for (; at < map.size; at += map.desc_size) {
		descriptor d = read_descriptor(map.start + at);
		++entries;
		types_ok = types_ok && d.type < EFI_MAX_MEMORY_TYPE;
		if (!d.runtime)
			continue;
		++runtime;
		if (d.virtual_start == d.physical_start)
			++identity;
		else if (d.virtual_start == 0)
			++zero;
		else
			++moved;
	}
	report_hex("uefi.mmap.entries", entries);
	report_hex("uefi.mmap.runtime", runtime);
	report_text("uefi.mmap.runtime_virtual",
		    runtime == identity ? "identity"
		    : runtime == zero   ? "zero"
		    : runtime == moved  ? "moved"
					: "mixed");

	// The exit-time map is the one that knows the stub's last allocations:
	// the hand-over tree, the kernel's reservation and the map's own buffer.
	uint32_t map_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(map.start));
	bool whole = at == map.size && types_ok;
	bool holds_stub_memory = region_type(map, context.state->r2) == EFI_LOADER_DATA &&
				 region_type(map, context.state->entry) == EFI_LOADER_DATA &&
				 region_type(map, map_address) == EFI_LOADER_DATA;
	report_text("uefi.mmap", whole && holds_stub_memory ? "ok" : "bad");
	return whole;
}

void report_configuration_tables(const memory_map *map, const uint8_t *system_table)
{
	uint32_t count = le32(system_table + 0x40);
	uint32_t tables = le32(system_table + 0x44);
	if (map != nullptr)
		tables = physical_address(*map, tables);
	if (count > CONFIGURATION_ENTRIES_MOST) {
		report_text("uefi.config_tables", "bad");
		return;
	}
	report_hex("uefi.config_tables", count);

	bool memreserve = false;
	for (uint32_t i = 0; i < count; ++i) {
		const uint8_t *entry = reinterpret_cast<const uint8_t *>(tables + i * CONFIGURATION_ENTRY_SIZE);
		const uint8_t *record = reinterpret_cast<const uint8_t *>(le32(entry + 16));
		if (same_bytes(entry, MEMORY_RESERVE_GUID, 16))
			memreserve = true;
		if (!same_bytes(entry, PROCESSOR_STATE_GUID, 16))
			continue;
		report_hex("uefi.state.entry_cpsr", le32(record));
		report_hex("uefi.state.entry_control", le32(record + 4));
		report_hex("uefi.state.handover_cpsr", le32(record + 8));
		report_hex("uefi.state.handover_control", le32(record + 12));
	}
	report_text("uefi.memreserve", memreserve ? "found" : "none");
}

} // namespace

void report_uefi(const probe_context &context)
{
	const probe_fdt &fdt = context.fdt;
	if (fdt.blob == nullptr)
		return;
	uint32_t system_table_address = 0;
	if (!chosen_address(fdt, "tarvo,uefi-system-table", &system_table_address))
		return;

	uint32_t length = 0;
	const uint8_t *bootargs = probe_fdt_property(fdt, probe_fdt_path(fdt, "/chosen"), "bootargs", &length);
	if (bootargs != nullptr && length > 0 && bootargs[length - 1] == '\0')
		report_text("uefi.bootargs", reinterpret_cast<const char *>(bootargs));

	report_hex("uefi.system_table", system_table_address);
	const uint8_t *system_table = reinterpret_cast<const uint8_t *>(system_table_address);
	const uint8_t signature[8] = {'I', 'B', 'I', ' ', 'S', 'Y', 'S', 'T'};
	bool signature_ok = system_table_address != 0 && same_bytes(system_table, signature, 8);
	report_text("uefi.system_table.signature", signature_ok ? "ok" : "bad");

	memory_map map;
	bool have_map = report_memory_map(context, map);
	if (signature_ok)
		report_configuration_tables(have_map ? &map : nullptr, system_table);
}
