// Layout shared by the probe's entry code and its report: the header words
// at the start of probe.bin and the record of the state the probe was entered
// with. Included from assembly and from C++.
#pragma once

// Header: word 0 branches over it; pad_probe.py fills in words 2 and 3.
#define PROBE_HEADER_MAGIC_OFFSET	4
#define PROBE_HEADER_LENGTH_OFFSET	8
#define PROBE_HEADER_CRC_OFFSET		12
#define PROBE_HEADER_SIZE		16

// The probe's zero-initialised area above its last checked byte: the stack
// and the CRC table. The image must be told about it (--bss-size).
#define PROBE_STACK_SIZE		0x2000

// probe_entry_state, as the entry code stores it.
#define PROBE_STATE_R0			0
#define PROBE_STATE_R1			4
#define PROBE_STATE_R2			8
#define PROBE_STATE_CPSR		12
#define PROBE_STATE_ENTRY		16
#define PROBE_STATE_SCTLR		20
#define PROBE_STATE_HSCTLR		24
#define PROBE_STATE_FLAGS		28
#define PROBE_STATE_SCRATCH		32
#define PROBE_ENTRY_STATE_SIZE		36

// Bits of PROBE_STATE_FLAGS: which control registers could be read.
#define PROBE_HAVE_SCTLR		1
#define PROBE_HAVE_HSCTLR		2

#ifndef __ASSEMBLER__
#include <stdint.h>

struct probe_entry_state {
	uint32_t r0, r1, r2;
	uint32_t cpsr;
	uint32_t entry;		// address of the probe's first byte
	uint32_t sctlr;
	uint32_t hsctlr;
	uint32_t flags;
	uint32_t scratch;	// start of the zero-initialised area
};

static_assert(sizeof(probe_entry_state) == PROBE_ENTRY_STATE_SIZE, "entry record layout");
static_assert(__builtin_offsetof(probe_entry_state, cpsr) == PROBE_STATE_CPSR, "entry record layout");
static_assert(__builtin_offsetof(probe_entry_state, entry) == PROBE_STATE_ENTRY, "entry record layout");
static_assert(__builtin_offsetof(probe_entry_state, hsctlr) == PROBE_STATE_HSCTLR, "entry record layout");
static_assert(__builtin_offsetof(probe_entry_state, flags) == PROBE_STATE_FLAGS, "entry record layout");
static_assert(__builtin_offsetof(probe_entry_state, scratch) == PROBE_STATE_SCRATCH, "entry record layout");
#endif
