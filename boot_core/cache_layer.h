// The cache and MMU layer: what it offers the start-up flow.
//
//   enable_caches        switch the caches on (with the MMU and a flat
//                        translation table, or one 4 GB protection region)
//   disable_caches       switch the data cache and the MMU or protection
//                        unit off; the instruction cache stays as it is
//   clean_caches_range   r0 = start, r1 = end (exclusive): write dirty
//                        data-cache lines back and invalidate them
//
// Each entry identifies the processor by MIDR in processor_cache_table and
// runs the routine its row names for the operation, or returns at once.
//
// Contract of all three: no stack, no memory but translation_table (the MMU
// enabling routines) and the reads of the read-to-evict clean. They keep
// kernel_run_address (r4, with its caches_pending bit), relocation_offset
// (r6), machine_type (r7), boot_data_pointer (r8), sp, CPSR and the SPSR of
// the current mode; every other register, the arguments of
// clean_caches_range included, is destroyed.
//
// Include from .S files only.
#pragma once

#ifdef __ASSEMBLER__

// A row of processor_cache_table: MIDR value, MIDR mask, then one
// instruction per operation (a branch to the routine, or a return).
#define CACHE_ROW_VALUE		0
#define CACHE_ROW_MASK		4
#define CACHE_SLOT_ENABLE	8
#define CACHE_SLOT_DISABLE	12
#define CACHE_SLOT_CLEAN	16
#define CACHE_ROW_SIZE		20

#endif
