// The processor dispatch of the cache layer, processor_cache_table, and the
// disabling and cleaning routines with their entries. This file opens the
// stretch of the image that the EFI hand-over cleans from the data cache
// before it relies on it (from processor_cache_dispatch up to the end of the
// hand-over code), so everything that runs after the MMU is switched off
// lies in it. See cache_layer.h for the contract every routine here serves:
// no stack; r4, r6, r7, r8, sp, CPSR and SPSR survive.
//
// Assembled for ARMv4: the only newer instruction, the ARMv7 ISB of the
// ARMv7 routines, is assembled for ARMv7 on its own (cp15_ops.h).

#include "boot_core/asm_macros.h"
#include "boot_core/boot_state.h"
#include "boot_core/cache_layer.h"
#include "boot_core/cp15_ops.h"

// Data-cache geometry of the clean routines.
#define MPU_DCACHE_SEGMENT_STEP		(1 << 5)	// segment in bits 7:5
#define MPU_DCACHE_LAST_SEGMENT		(7 << 5)
#define MPU_DCACHE_INDEX_STEP		(1 << 26)	// index in bits 31:26
#define MPU_DCACHE_LAST_INDEX		(63 << 26)
#define ID_MMFR1_L1_WHOLE_CACHE_OPS	0xF0000		// bits 19:16
#define CTR_V7_DMINLINE_SHIFT		16		// log2(words per line)
#define CTR_V7_DMINLINE_MASK		0xF
#define CTR_DSIZE_SHIFT			18		// bits 20:18
#define CTR_DSIZE_MASK			0x7
#define CTR_DSIZE_TIMES_1_5		(1 << 14)	// M bit
#define CTR_DLEN_SHIFT			12		// bits 13:12
#define CTR_DLEN_MASK			0x3
#define EVICT_DEFAULT_LENGTH		0x10000
#define EVICT_DEFAULT_STRIDE		32
#define EVICT_LENGTH_UNIT		0x400		// twice CTR's 512-byte size unit
#define EVICT_STRIDE_UNIT		8
#define EVICT_BASE_ALIGN_MASK		0x3F

	.section .text.cache_dispatch, "ax", %progbits
	.arm
	.arch armv4

// processor_cache_dispatch: runs the routine that the first matching row of
// processor_cache_table names for an operation. MIDR is read afresh on every
// call. The routine returns straight to the caller of the entry operation.
// In: r3 = slot offset of the operation; r0, r1 pass through to the routine.
// Out, to the routine: r9 = MIDR. Destroys r2, r3, r9, r10, r12.
func processor_cache_dispatch
	read_midr r9
	adr	r12, processor_cache_table
.Lmatch_row:
	ldmia	r12, {r2, r10}				// value, mask
	eor	r2, r2, r9
	tst	r2, r10
	addne	r12, r12, #CACHE_ROW_SIZE
	bne	.Lmatch_row				// the last row matches all
	add	pc, r12, r3
endfunc processor_cache_dispatch

// One slot: a branch to the routine, or a return where the row names none.
.macro cache_slot routine
	.ifc \routine, none
	mov	pc, lr
	.else
	b	\routine
	.endif
.endm

.macro cache_row value, mask, enable, disable, clean
	.word	\value, \mask
	cache_slot \enable
	cache_slot \disable
	cache_slot \clean
.endm

// Searched in order; a row matches when (MIDR ^ value) & mask == 0.
	.balign	4
	.global	processor_cache_table
	.hidden	processor_cache_table
	.type	processor_cache_table, %object
processor_cache_table:
	cache_row 0x41000000, 0xFF00F000, none, none, none
	cache_row 0x41007000, 0xFFF8FE00, none, none, none
	cache_row 0x41807200, 0xFFFFFF00, enable_caches_mmu_v4, disable_caches_mmu_v4, none
	cache_row 0x41007400, 0xFF00FF00, enable_caches_mpu_unified, disable_caches_mpu_unified, clean_caches_mpu_unified
	cache_row 0x41009400, 0xFF00FF00, enable_caches_mpu_split, disable_caches_mpu_split, clean_caches_mpu_split
	cache_row 0x41069260, 0xFF0FFFF0, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_test_loop
	cache_row 0x00007000, 0x0000F000, none, none, none
	cache_row 0x4401A100, 0xFFFFFFE0, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_read_evict
	cache_row 0x6901B110, 0xFFFFFFF0, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_read_evict
	cache_row 0x56056900, 0xFFFFFF00, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_read_evict
	cache_row 0x56158000, 0xFFFFF000, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_test_loop
	cache_row 0x56050000, 0xFF0F0000, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_test_loop
	cache_row 0x66015261, 0xFF01FFF1, enable_caches_mmu_v4_invalidating, disable_caches_mmu_v4, clean_caches_single_op
	cache_row 0x00020000, 0x000F0000, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_read_evict
	cache_row 0x00050000, 0x000F0000, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_read_evict
	cache_row 0x00060000, 0x000F0000, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_test_loop
	cache_row 0x0007B000, 0x000FF000, enable_caches_mmu_v6, disable_caches_mmu_v4, clean_caches_mmu_v6
	cache_row 0x000F0000, 0x000F0000, enable_caches_mmu_v7, disable_caches_mmu_v7, clean_caches_mmu_v7_range
	cache_row 0x00000000, 0x00000000, none, none, none
	.size	processor_cache_table, . - processor_cache_table

// disable_caches: switches the data cache and the MMU or protection unit off
// through the processor's row; the instruction cache keeps its setting.
// Keeps r4, r6, r7, r8, sp, CPSR, SPSR; destroys r0-r3, r5, r9-r12.
func disable_caches
	mov	r3, #CACHE_SLOT_DISABLE
	b	processor_cache_dispatch
endfunc disable_caches

// clean_caches_range: writes dirty data-cache lines back and invalidates
// them, at least over [r0, r1), through the processor's row. Does no
// data-cache work while caches_pending (bit 0 of r4) is set.
// Keeps r4, r6, r7, r8, sp, CPSR, SPSR; destroys r0-r3, r5, r9-r12.
func clean_caches_range
	mov	r3, #CACHE_SLOT_CLEAN
	b	processor_cache_dispatch
endfunc clean_caches_range

// ---- Disabling routines: control bits cleared, then maintenance. ----------
// Each destroys r0 only.

// Clears bits of the control register and leaves r0 = 0 for the
// maintenance operations that follow.
.macro clear_control_bits bits
	read_sctlr r0
	bic	r0, r0, #\bits
	write_sctlr r0
	mov	r0, #0
.endm

// Protection unit, separate caches.
func disable_caches_mpu_split
	clear_control_bits (SCTLR_M | SCTLR_C | SCTLR_W)
	drain_write_buffer r0
	dcache_invalidate_all r0
	icache_invalidate_all r0
	mov	pc, lr
endfunc disable_caches_mpu_split

// Protection unit, one unified cache.
func disable_caches_mpu_unified
	clear_control_bits (SCTLR_M | SCTLR_C | SCTLR_W)
	ucache_invalidate_all r0
	mov	pc, lr
endfunc disable_caches_mpu_unified

// MMU processors up to ARMv6.
func disable_caches_mmu_v4
	clear_control_bits (SCTLR_M | SCTLR_C | SCTLR_W)
	idcache_invalidate_all r0
	tlb_invalidate_all r0
	mov	pc, lr
endfunc disable_caches_mmu_v4

// ARMv7 and later. The coprocessor-15 barriers need CP15BEN, which the ARMv7
// enabling and cleaning routines have switched on; the write buffer stays.
// Without a virtual memory system there are no TLBs, and their operations
// are unallocated encodings. Destroys r0 and r1.
func disable_caches_mmu_v7
	clear_control_bits (SCTLR_M | SCTLR_C)
	read_id_mmfr0 r1
	tst	r1, #ID_MMFR0_VMSA_MASK
	beq	.Lv7_no_tlb
	tlb_invalidate_all r0
.Lv7_no_tlb:
	bpred_invalidate_all r0
	barrier_dsb_cp15 r0
	barrier_isb_cp15 r0
	mov	pc, lr
endfunc disable_caches_mmu_v7

// ---- Cleaning routines. -----------------------------------------------------
// Each takes r0 = start, r1 = end (used only by the by-address routine) and
// r9 = MIDR from the dispatch; each destroys r0-r3 only.

// Before the boot core has switched its caches on, the data cache holds
// nothing of its own to write back: the whole-cache routines return at once.
.macro return_if_caches_pending
	tst	kernel_run_address, #CACHES_PENDING
	movne	pc, lr
.endm

// Protection unit, separate caches: every data-cache entry by index and
// segment, segments 7 down to 0, indices 63 down to 0 within each.
func clean_caches_mpu_split
	return_if_caches_pending
	mov	r1, #MPU_DCACHE_LAST_SEGMENT
.Lmpu_split_segment:
	mov	r0, #MPU_DCACHE_LAST_INDEX
.Lmpu_split_index:
	orr	r2, r0, r1
	dcache_clean_inv_index r2
	subs	r0, r0, #MPU_DCACHE_INDEX_STEP
	bhs	.Lmpu_split_index			// index 0 done: borrow
	subs	r1, r1, #MPU_DCACHE_SEGMENT_STEP
	bhs	.Lmpu_split_segment
	mov	r0, #0
	icache_invalidate_all r0
	drain_write_buffer r0
	mov	pc, lr
endfunc clean_caches_mpu_split

// Whole data cache in one operation (row 13's processors).
func clean_caches_single_op
	return_if_caches_pending
	mov	r0, #0
	dcache_clean_inv_all r0
	icache_invalidate_all r0
	drain_write_buffer r0
	mov	pc, lr
endfunc clean_caches_single_op

// ARMv6 (row 17): the instruction-cache invalidation and the barrier are
// done also while the caches are pending.
func clean_caches_mmu_v6
	mov	r0, #0
	tst	kernel_run_address, #CACHES_PENDING
	bne	.Lv6_skip_dcache
	dcache_clean_inv_all r0
.Lv6_skip_dcache:
	icache_invalidate_all r0
	bne	.Lv6_skip_ucache
	ucache_clean_inv_all r0
.Lv6_skip_ucache:
	barrier_dsb_cp15 r0
	mov	pc, lr
endfunc clean_caches_mmu_v6

// ARMv7 and later: the whole data cache where the processor offers a
// single operation for it, else line by line over [r0, r1). CP15BEN, the
// barriers and the instruction-cache invalidation happen also while the
// caches are pending.
func clean_caches_mmu_v7_range
	enable_cp15_barriers r2
	tst	kernel_run_address, #CACHES_PENDING
	bne	.Lv7_clean_done
	read_id_mmfr1 r2
	tst	r2, #ID_MMFR1_L1_WHOLE_CACHE_OPS
	beq	.Lv7_clean_by_line
	mov	r2, #0
	dcache_clean_inv_all r2
	b	.Lv7_clean_done
.Lv7_clean_by_line:
	read_ctr r2
	mov	r2, r2, lsr #CTR_V7_DMINLINE_SHIFT
	and	r2, r2, #CTR_V7_DMINLINE_MASK
	mov	r3, #4
	mov	r3, r3, lsl r2				// line size L
	sub	r2, r3, #1
	bic	r0, r0, r2				// first line
	sub	r1, r1, #1
	bic	r1, r1, r2				// last line
	cmp	r0, r1
	bhi	.Lv7_clean_done				// empty range
.Lv7_clean_line:
	// Both are multiples of L and r0 <= r1: the walk meets the last line
	// exactly and never steps past the top of the address space.
	dcache_clean_inv_line r0
	cmp	r0, r1
	add	r0, r0, r3
	bne	.Lv7_clean_line
.Lv7_clean_done:
	mov	r0, #0
	barrier_dsb_cp15 r0
	icache_invalidate_all r0
	barrier_dsb_cp15 r0
	barrier_isb_cp15 r0
	mov	pc, lr
endfunc clean_caches_mmu_v7_range

// Test, clean and invalidate until the processor reports the data cache
// clean; no other bound.
func clean_caches_test_loop
	return_if_caches_pending
.Ltest_clean_again:
	dcache_test_clean_inv
	bne	.Ltest_clean_again
	mov	r0, #0
	icache_invalidate_all r0
	drain_write_buffer r0
	mov	pc, lr
endfunc clean_caches_test_loop

// Evict the data cache by reading twice its size of the running image
// through it (the image always reaches beyond the longest read, 192 KB),
// then invalidate both caches. Without a cache type register (CTR reads as
// MIDR) 64 KB is read in 32-byte steps.
func clean_caches_read_evict
	return_if_caches_pending
	mov	r1, #EVICT_DEFAULT_LENGTH
	mov	r2, #EVICT_DEFAULT_STRIDE
	read_ctr r3
	teq	r3, r9
	beq	.Levict_read
	mov	r0, r3, lsr #CTR_DSIZE_SHIFT
	and	r0, r0, #CTR_DSIZE_MASK
	mov	r1, #EVICT_LENGTH_UNIT
	mov	r1, r1, lsl r0
	tst	r3, #CTR_DSIZE_TIMES_1_5
	addne	r1, r1, r1, lsr #1
	mov	r0, r3, lsr #CTR_DLEN_SHIFT
	and	r0, r0, #CTR_DLEN_MASK
	mov	r2, #EVICT_STRIDE_UNIT
	mov	r2, r2, lsl r0
.Levict_read:
	adr	r3, clean_caches_read_evict
	bic	r3, r3, #EVICT_BASE_ALIGN_MASK
.Levict_next_word:
	ldr	r0, [r3], r2
	subs	r1, r1, r2
	bne	.Levict_next_word
	mov	r0, #0
	icache_invalidate_all r0
	dcache_invalidate_all r0
	drain_write_buffer r0
	mov	pc, lr
endfunc clean_caches_read_evict

// Protection unit, one unified cache: invalidating it is the whole clean on
// these processors.
func clean_caches_mpu_unified
	return_if_caches_pending
	mov	r0, #0
	ucache_invalidate_all r0
	mov	pc, lr
endfunc clean_caches_mpu_unified
