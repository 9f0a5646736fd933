// The probe's report: lines of key=value between PROBE-BEGIN and PROBE-END,
// written through semihosting (SYS_WRITE0).
//
// A report section is a function of its own that writes its lines with the
// helpers below; probe_main (probe_main.cpp) calls the sections in order.
// A new section goes in a file of its own in this folder (the build takes
// every .cpp here), declared at the end of this header.
//
// Everything here is freestanding, position-independent code: no globals
// that hold addresses, no tables of pointers, no writable data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tests/probe/probe_layout.h"
#include "tests/probe/probe_fdt.h"

// Writes a NUL-terminated text as it stands.
extern "C" void semihosting_write0(const char *text);

// One report line, built on the caller's stack; longer content is cut.
struct report_line {
	char text[384];
	size_t length;
};

void line_clear(report_line &line);
void line_begin(report_line &line, const char *key);	// clears, then "key="
void line_text(report_line &line, const char *text);
void line_bytes(report_line &line, const char *bytes, size_t count);
void line_hex(report_line &line, uint32_t value);	// 0x + 8 digits
void line_hex64(report_line &line, uint32_t high, uint32_t low);	// 8 or 16 digits
void line_end(report_line &line);

void report_hex(const char *key, uint32_t value);
void report_text(const char *key, const char *text);

// Standard CRC-32 (reflected, polynomial 0xEDB88320), table-driven; the table
// lives in the probe's zero-initialised area.
void crc32_init(uint32_t *table);
uint32_t crc32_update(const uint32_t *table, uint32_t crc, const uint8_t *bytes, size_t count);

// What a section may use: the entry record, the CRC table, and the device
// tree that r2 pointed to (fdt.blob is null when r2 held none).
struct probe_context {
	const probe_entry_state *state;
	const uint32_t *crc_table;
	probe_fdt fdt;
};

// Report sections, in the order probe_main calls them.
void report_registers(const probe_context &context);
void report_own_bytes(const probe_context &context);
void report_boot_data(const probe_context &context);
// uefi_report.cpp: what the EFI stub handed over, when it did.
void report_uefi(const probe_context &context);
