// The probe's report: what the probe was entered with, whether its own bytes
// arrived intact, and what the boot data in r2 holds.
#include "tests/probe/probe_report.h"

namespace {

constexpr uint32_t CPSR_MODE_MASK = 0x1F;
constexpr uint32_t CPSR_A = 1u << 8;
constexpr uint32_t CPSR_I = 1u << 7;
constexpr uint32_t CPSR_F = 1u << 6;
// These three bits sit at the same positions in SCTLR and HSCTLR, so report_registers can test
// either register with them.
constexpr uint32_t CONTROL_M = 1u << 0;
constexpr uint32_t CONTROL_C = 1u << 2;
constexpr uint32_t CONTROL_I = 1u << 12;

constexpr uint32_t ATAG_NONE = 0;
constexpr uint32_t ATAG_CORE = 0x54410001;
constexpr uint32_t ATAG_MEM = 0x54410002;
constexpr uint32_t ATAG_CMDLINE = 0x54410009;
// An ATAG list longer than this is taken for damage.
constexpr int ATAG_MOST = 64;

const char *mode_name(uint32_t mode)
{
	switch (mode) {
	case 0x10: return "usr";
	case 0x11: return "fiq";
	case 0x12: return "irq";
	case 0x13: return "svc";
	case 0x16: return "mon";
	case 0x17: return "abt";
	case 0x1A: return "hyp";
	case 0x1B: return "und";
	case 0x1F: return "sys";
	default: return "unknown";
	}
}

const char *on_off(bool on) { return on ? "on" : "off"; }

// Cells of a "reg" entry as one value: 1 or 2 cells.
void line_cells(report_line &line, const uint8_t *cells, uint32_t count)
{
	if (count == 2)
		line_hex64(line, fdt_be32(cells), fdt_be32(cells + 4));
	else
		line_hex(line, fdt_be32(cells));
}

// A property that is absent or not exactly one cell long yields the fallback, so the caller can't
// tell that case from a tree that states the same value.
uint32_t cells_property(const probe_fdt &fdt, int32_t node, const char *name, uint32_t fallback)
{
	uint32_t length = 0;
	const uint8_t *value = probe_fdt_property(fdt, node, name, &length);
	return (value != nullptr && length == 4) ? fdt_be32(value) : fallback;
}

// The terminator is part of the match. For "memory" the value needs at least 7 bytes: "memory@0"
// fails at index 6, and six letters without a NUL fail because i reaches length. In a list of
// strings only the first one is compared.
bool text_property_is(const probe_fdt &fdt, int32_t node, const char *name, const char *text)
{
	uint32_t length = 0;
	const uint8_t *value = probe_fdt_property(fdt, node, name, &length);
	if (value == nullptr)
		return false;
	uint32_t i = 0;
	for (; i < length && text[i] != '\0'; ++i)
		if (value[i] != static_cast<uint8_t>(text[i]))
			return false;
	return i < length && text[i] == '\0' && value[i] == '\0';
}

// dtb.memory=base+size[,base+size...] over every node whose device_type is
// "memory", in tree order.
void report_fdt_memory(const probe_fdt &fdt)
{
	int32_t root = probe_fdt_root(fdt);
	uint32_t address_cells = cells_property(fdt, root, "#address-cells", 2);
	uint32_t size_cells = cells_property(fdt, root, "#size-cells", 1);
	// line_cells can print one or two cells, so any other count ends the section here, before a
	// line has been started.
	if (address_cells < 1 || address_cells > 2 || size_cells < 1 || size_cells > 2) {
		report_text("dtb.memory", "cells?");
		return;
	}
	uint32_t entry_size = 4 * (address_cells + size_cells);
	report_line line;
	line_begin(line, "dtb.memory");
	// Kept across nodes, not reset for each one: the comma must also separate entries of different
	// memory nodes, and a flag still set at the end means no entry was printed.
	bool first = true;
	for (int32_t node = probe_fdt_first_child(fdt, root); node >= 0;
	     node = probe_fdt_next_sibling(fdt, node)) {
		if (!text_property_is(fdt, node, "device_type", "memory"))
			continue;
		uint32_t length = 0;
		const uint8_t *reg = probe_fdt_property(fdt, node, "reg", &length);
		// An incomplete entry at the end is left out. With 2 address cells and 1 size cell an
		// entry is 12 bytes, so a 28-byte reg gives entries at 0 and 12, and the last 4 bytes are
		// not read.
		for (uint32_t at = 0; reg != nullptr && at + entry_size <= length; at += entry_size) {
			if (!first)
				line_text(line, ",");
			first = false;
			line_cells(line, reg + at, address_cells);
			line_text(line, "+");
			line_cells(line, reg + at + 4 * address_cells, size_cells);
		}
	}
	if (first)
		line_text(line, "none");
	line_end(line);
}

// Is the value one or more NUL-terminated printable strings?
bool is_text(const uint8_t *value, uint32_t length)
{
	if (length == 0 || value[length - 1] != '\0' || value[0] == '\0')
		return false;
	// The loop stops one short of the end, which keeps value[i + 1] inside the value. A NUL in the
	// middle passes only when another string starts right after it, so "a", NUL, "b", NUL is text
	// while "a", NUL, NUL is not.
	for (uint32_t i = 0; i + 1 < length; ++i)
		if ((value[i] < 0x20 || value[i] > 0x7E) && !(value[i] == '\0' && value[i + 1] != '\0'))
			return false;
	return true;
}

// chosen.<property>=value for every property of /chosen: one or two cells
// as a number, text as it stands (a list of strings joined with ','),
// anything else by its length.
void report_fdt_chosen(const probe_fdt &fdt)
{
	int32_t chosen = probe_fdt_path(fdt, "/chosen");
	uint32_t cursor = 0;
	probe_fdt_prop prop;
	while (probe_fdt_next_property(fdt, chosen, cursor, prop)) {
		report_line line;
		line_clear(line);
		line_text(line, "chosen.");
		line_text(line, prop.name);
		line_text(line, "=");
		// Length is tested before content, so a short string can come out as a number: "abc" with
		// its NUL is four bytes and prints as 0x61626300.
		if (prop.length == 4) {
			line_hex(line, fdt_be32(prop.value));
		} else if (prop.length == 8) {
			line_hex64(line, fdt_be32(prop.value), fdt_be32(prop.value + 4));
		} else if (is_text(prop.value, prop.length)) {
			// The last byte is the closing NUL and is left out; otherwise the line would end in a
			// stray comma.
			for (uint32_t i = 0; i + 1 < prop.length; ++i) {
				char c = prop.value[i] == '\0' ? ',' : static_cast<char>(prop.value[i]);
				line_bytes(line, &c, 1);
			}
		} else {
			line_text(line, "bytes:");
			line_hex(line, prop.length);
		}
		line_end(line);
	}
}

void report_fdt(const probe_context &context)
{
	const probe_fdt &fdt = context.fdt;
	report_text("boot_data", "dtb");
	report_hex("dtb.totalsize", fdt.totalsize);
	report_hex("dtb.crc32", crc32_update(context.crc_table, 0, fdt.blob, fdt.totalsize));

	report_fdt_chosen(fdt);
	report_fdt_memory(fdt);
}

// The size word counts 32-bit words, including the tag's own two header words: 2 is an ATAG_CORE
// without data, 5 is one with its three data words.
bool looks_like_atags(const uint32_t *tags)
{
	return (tags[0] == 2 || tags[0] == 5) && tags[1] == ATAG_CORE;
}

void report_atags(const probe_context &context, const uint32_t *tags)
{
	report_text("boot_data", "atags");
	const uint32_t *first = tags;
	// Memory entries gather in a line of their own because the loop may write atags.cmdline lines
	// in between; atags.mem therefore comes out after them.
	report_line memory;
	line_begin(memory, "atags.mem");
	bool any_memory = false;
	bool ended = false;
	for (int count = 0; count < ATAG_MOST; ++count) {
		uint32_t tag = tags[1];
		// ATAG_NONE ends the list; its size word is 0 (or 2).
		if (tag == ATAG_NONE) {
			ended = true;
			break;
		}
		// A size below 2 can't even cover the tag's header, and 0 would leave the walk standing on
		// the same tag. Leaving here keeps ended false, so the list is reported as unterminated.
		if (tags[0] < 2)
			break;
		if (tag == ATAG_MEM && tags[0] >= 4) {
			if (any_memory)
				line_text(memory, ",");
			any_memory = true;
			// The tag stores the size first and the start second; they are swapped here to match
			// the base+size form of dtb.memory.
			line_hex(memory, tags[3]);
			line_text(memory, "+");
			line_hex(memory, tags[2]);
		} else if (tag == ATAG_CMDLINE) {
			report_text("atags.cmdline", reinterpret_cast<const char *>(tags + 2));
		}
		tags += tags[0];
	}
	if (!any_memory)
		line_text(memory, "none");
	line_end(memory);
	// The list up to and with its ATAG_NONE (two words).
	if (ended) {
		// tags still points at the ATAG_NONE. For a 5-word ATAG_CORE followed directly by
		// ATAG_NONE, this gives 7 words, or 28 bytes.
		uint32_t size = static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(tags + 2) -
						      reinterpret_cast<const uint8_t *>(first));
		report_hex("atags.crc32", crc32_update(context.crc_table, 0,
						       reinterpret_cast<const uint8_t *>(first), size));
	} else {
		report_text("atags.crc32", "unterminated");
	}
}

}  // namespace

void report_registers(const probe_context &context)
{
	const probe_entry_state &state = *context.state;
	report_hex("entry", state.entry);
	report_hex("r0", state.r0);
	report_hex("r1", state.r1);
	report_hex("r2", state.r2);
	report_hex("cpsr", state.cpsr);
	uint32_t mode = state.cpsr & CPSR_MODE_MASK;
	report_text("mode", mode_name(mode));

	report_line masked;
	line_begin(masked, "masked");
	if (state.cpsr & CPSR_A)
		line_text(masked, "a");
	if (state.cpsr & CPSR_I)
		line_text(masked, "i");
	if (state.cpsr & CPSR_F)
		line_text(masked, "f");
	if ((state.cpsr & (CPSR_A | CPSR_I | CPSR_F)) == 0)
		line_text(masked, "none");
	line_end(masked);

	// Without a readable SCTLR the mmu, dcache and icache lines are left out altogether, so their
	// absence means unknown, not off.
	if (!(state.flags & PROBE_HAVE_SCTLR))
		return;
	report_hex("sctlr", state.sctlr);
	// The control register of the mode the probe runs in decides.
	uint32_t control = state.sctlr;
	if (state.flags & PROBE_HAVE_HSCTLR) {
		report_hex("hsctlr", state.hsctlr);
		control = state.hsctlr;
	}
	report_text("mmu", on_off(control & CONTROL_M));
	report_text("dcache", on_off(control & CONTROL_C));
	report_text("icache", on_off(control & CONTROL_I));
}

void report_own_bytes(const probe_context &context)
{
	const probe_entry_state &state = *context.state;
	const uint8_t *base = reinterpret_cast<const uint8_t *>(state.entry);
	uint32_t length = *reinterpret_cast<const uint32_t *>(base + PROBE_HEADER_LENGTH_OFFSET);
	uint32_t expected = *reinterpret_cast<const uint32_t *>(base + PROBE_HEADER_CRC_OFFSET);
	const uint8_t zero_word[4] = {0, 0, 0, 0};

	const uint32_t *table = context.crc_table;
	uint32_t crc = crc32_update(table, 0, base, PROBE_HEADER_CRC_OFFSET);
	// The stored CRC can't cover itself, so four zero bytes stand in for its word. The three calls
	// chain into one CRC over the whole length, as if that header word were 0.
	crc = crc32_update(table, crc, zero_word, 4);
	crc = crc32_update(table, crc, base + PROBE_HEADER_SIZE, length - PROBE_HEADER_SIZE);

	report_text("bytes", crc == expected ? "ok" : "bad");
	report_hex("bytes.length", length);
	if (crc != expected) {
		report_hex("bytes.crc32", crc);
		report_hex("bytes.expected", expected);
	}
}

void report_boot_data(const probe_context &context)
{
	uint32_t r2 = context.state->r2;
	// A non-null blob means probe_main has already opened r2 as a device tree; the ATAG test is
	// only for what is left.
	if (context.fdt.blob != nullptr) {
		report_fdt(context);
		return;
	}
	// Only an aligned, non-null r2 is read at all.
	if (r2 == 0 || (r2 & 3) != 0) {
		report_text("boot_data", "none");
		return;
	}
	const uint32_t *words = reinterpret_cast<const uint32_t *>(r2);
	if (looks_like_atags(words))
		report_atags(context, words);
	else
		report_text("boot_data", "unknown");
}

extern "C" void probe_main(const probe_entry_state *state)
{
	// The CRC table takes the bottom of the zero-initialised area; the
	// stack comes down from its top.
	uint32_t *crc_table = reinterpret_cast<uint32_t *>(state->scratch);
	// The table must be filled before any section runs, since they take CRCs through
	// context.crc_table. Its 256 words use 0x400 bytes of the area, and the stack must not grow
	// down into them.
	crc32_init(crc_table);

	probe_context context;
	context.state = state;
	context.crc_table = crc_table;
	uint32_t r2 = state->r2;
	// The order of the tests matters: r2 is dereferenced only once it is known to be non-null and
	// word-aligned. A null blob sends report_boot_data on to its other checks and makes
	// report_uefi return without a line.
	if (!(r2 != 0 && (r2 & 3) == 0 && probe_fdt_open(context.fdt, reinterpret_cast<const void *>(r2))))
		context.fdt.blob = nullptr;

	semihosting_write0("PROBE-BEGIN\n");
	report_registers(context);
	report_own_bytes(context);
	report_boot_data(context);
	report_uefi(context);
	semihosting_write0("PROBE-END\n");
}
