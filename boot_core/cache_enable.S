// Switching the caches on: the entry enable_caches, the enabling routine of
// each processor family, the flat translation table and the common last
// steps of MMU enabling. The table rows that name these routines are in
// cache_dispatch.S. See cache_layer.h for the contract every routine here
// serves: no stack; r4, r6, r7, r8, sp, CPSR and SPSR survive.
//
// Assembled for ARMv4: the only newer instruction, the ARMv7 ISB of the
// ARMv7 routines, is assembled for ARMv7 on its own (cp15_ops.h).

#include "boot_core/asm_macros.h"
#include "boot_core/boot_state.h"
#include "boot_core/cache_layer.h"
#include "boot_core/cp15_ops.h"

// Translation-table geometry and descriptors (short-descriptor sections).
#define TRANSLATION_TABLE_SIZE		0x4000		// 4096 entries of 4 bytes
#define CACHEABLE_WINDOW_ALIGN_SHIFT	18		// window starts on 256 KB
#define CACHEABLE_WINDOW_SIZE		0x10000000	// 256 MB
#define SECTION_SIZE			0x100000
#define SECTION_SHIFT			20
#define SECTION_AP_FULL			0xC00		// AP = 0b11
#define SECTION_UNCACHED		0x12		// section type, bit 4
#define SECTION_ATTRS_V4		0x1E		// section type, B, C, bit 4
#define SECTION_ATTRS_V7		0x0E		// section type, B, C (XN clear)

// Control-register bits each MMU routine sets besides M, C and W.
#define CONTROL_BITS_MMU_V4		(SCTLR_BIT4 | SCTLR_CP15BEN | SCTLR_I | SCTLR_RR)
#define CONTROL_BITS_MMU_V4_INVAL	SCTLR_I
#define CONTROL_BITS_MMU_COMMON		(SCTLR_M | SCTLR_C | SCTLR_W)
#define CONTROL_BITS_MMU_V7		(SCTLR_C | SCTLR_W | SCTLR_BIT4 | SCTLR_CP15BEN)
#define CONTROL_BITS_MPU_SPLIT		(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_CP15BEN | SCTLR_I)
#define CONTROL_BITS_MPU_UNIFIED	(SCTLR_M | SCTLR_C | SCTLR_W)

#define DACR_ALL_MANAGER		0xFFFFFFFF
#define DACR_DOMAIN0_CLIENT		0xFFFFFFFD

#define TTBCR_EAE			(1 << 31)
#define TTBCR_PD0_AND_N			0x17		// PD0 (bit 4), N (bits 2:0)

// Protection region 7: base 0, 4 GB, enabled; cacheable, bufferable, full
// access. The other regions are left as they are.
#define MPU_REGION7_4GB			0x3F
#define MPU_REGION7_BIT			0x80
#define MPU_REGION7_FULL_ACCESS		0xC000

	.section .text.cache_enable, "ax", %progbits
	.arm
	.arch armv4

// enable_caches: switches the caches on through the processor's row.
// In: r4 = kernel_run_address with caches_pending clear.
// Keeps r4, r6, r7, r8, sp, CPSR, SPSR; destroys r0-r3, r5, r9-r12.
func enable_caches
	mov	r3, #CACHE_SLOT_ENABLE
	b	processor_cache_dispatch
endfunc enable_caches

// build_section_translation_table: writes translation_table below the
// kernel's run address, mapping the 4 GB flat: the 256 MB window that starts
// at the table's 256 KB boundary (so it covers the kernel's place) and the
// two megabytes from the running code on are cacheable, the rest uncached.
// In: r0 = cacheable attribute bits, r4 = kernel_run_address.
// Out: r0 = table base. Destroys r1-r3, r9-r11; uses no other register.
func build_section_translation_table
	sub	r3, r4, #TRANSLATION_TABLE_SIZE
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14				// table base, 16 KB aligned
	mov	r9, r3, lsr #CACHEABLE_WINDOW_ALIGN_SHIFT
	mov	r9, r9, lsl #CACHEABLE_WINDOW_ALIGN_SHIFT	// window start
	add	r10, r9, #CACHEABLE_WINDOW_SIZE		// window end
	orr	r0, r0, #SECTION_AP_FULL		// cacheable descriptor bits
	mov	r1, #SECTION_AP_FULL
	orr	r1, r1, #SECTION_UNCACHED		// uncached descriptor bits
	mov	r2, #0					// section base of entry i
.Lfill_entry:
	// The whole cacheable descriptor is compared with the window bounds;
	// the attribute bits stay below 4 KB and the bounds are 256 KB
	// multiples, so this is the section base against [start, end).
	orr	r11, r2, r0
	cmp	r11, r9
	cmphs	r10, r11
	orrlo	r11, r2, r1
	str	r11, [r3, r2, lsr #(SECTION_SHIFT - 2)]
	adds	r2, r2, #SECTION_SIZE
	bne	.Lfill_entry				// 4096 entries: wraps to 0

	// The megabyte of the running code and the one after it stay cacheable
	// wherever the window lies. Running in the top megabyte, there is no
	// entry after it: the table ends there, and entry 0 is not touched.
	adr	r2, build_section_translation_table
	mov	r2, r2, lsr #SECTION_SHIFT
	mov	r2, r2, lsl #SECTION_SHIFT
	orr	r11, r2, r0
	str	r11, [r3, r2, lsr #(SECTION_SHIFT - 2)]
	adds	r2, r2, #SECTION_SIZE
	orrcc	r11, r2, r0
	strcc	r11, [r3, r2, lsr #(SECTION_SHIFT - 2)]
	mov	r0, r3
	mov	pc, lr
endfunc build_section_translation_table

// enable_mmu_common: the last steps of the MMU routines.
// In: r0 = control value (M, C, W are added), r1 = table base.
// Destroys r0, r2.
//
// The control-register write, its read-back and the return share one
// 32-byte aligned block (one cache line on every processor of the table):
// the instructions after the MMU is switched on are fetched together, and
// the return address depends on the read-back (value >> 32 is 0), so the
// return waits until the write has taken effect.
func enable_mmu_common
	orr	r0, r0, #CONTROL_BITS_MMU_COMMON
	write_ttbr0 r1
	mov	r2, #DACR_ALL_MANAGER
	write_dacr r2
	align_with_nops 5
	write_sctlr r0
	read_sctlr r0
	sub	pc, lr, r0, lsr #32
endfunc enable_mmu_common

// enable_caches_mmu_v6 (ARMv6 with the ARMv6 MMU): alignment checking off
// and unaligned access on, written at once; then all of
// enable_caches_mmu_v4, into which it runs.
// Destroys r0-r3, r5, r9-r12.
func enable_caches_mmu_v6
	read_sctlr r0
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	write_sctlr r0
endfunc enable_caches_mmu_v6

// enable_caches_mmu_v4 (MMU processors up to ARMv6): flat table with
// cacheable sections 0x1E, write buffer drained, TLBs invalidated, MMU and
// caches on, TLBs invalidated again.
// Destroys r0-r3, r5, r9-r12.
func enable_caches_mmu_v4
	mov	r5, #(CONTROL_BITS_MMU_V4 & 0xF000)
	orr	r5, r5, #(CONTROL_BITS_MMU_V4 & 0x00FF)
	mov	r12, lr
	mov	r0, #SECTION_ATTRS_V4
	bl	build_section_translation_table
	b	.Lmmu_v4_finish

// enable_caches_mmu_v4_invalidating (row 13's processors): as
// enable_caches_mmu_v4, but the caches are invalidated first and only the
// instruction-cache bit is added to M, C and W.
// Destroys r0-r3, r5, r9-r12.
func enable_caches_mmu_v4_invalidating
	mov	r5, #CONTROL_BITS_MMU_V4_INVAL
	mov	r12, lr
	mov	r0, #SECTION_ATTRS_V4
	bl	build_section_translation_table
	mov	r1, #0
	idcache_invalidate_all r1

	// r0 = table base, r5 = control bits to add, r12 = return address.
.Lmmu_v4_finish:
	mov	r1, r0
	mov	r0, #0
	drain_write_buffer r0
	tlb_invalidate_all r0
	read_sctlr r0
	orr	r0, r0, r5
	bl	enable_mmu_common
	mov	r0, #0
	tlb_invalidate_all r0
	mov	pc, r12
endfunc enable_caches_mmu_v4_invalidating
	.size	enable_caches_mmu_v4, enable_caches_mmu_v4_invalidating - enable_caches_mmu_v4

// enable_caches_mmu_v7 (ARMv7 and later, CPUID scheme): caches on; with a
// virtual memory system also the MMU over a flat table with sections 0x0E
// and short descriptors through TTBR0; without one the MMU is left as found
// and TTBR0, DACR and TTBCR are not written.
// Destroys r0-r3, r5, r9-r12.
func enable_caches_mmu_v7
	mov	r12, lr
	enable_cp15_barriers r0
	read_id_mmfr0 r5
	ands	r5, r5, #ID_MMFR0_VMSA_MASK		// r5 != 0: VMSA present
	movne	r0, #SECTION_ATTRS_V7
	blne	build_section_translation_table
	mov	r10, r0					// table base (with VMSA)
	mov	r0, #0
	barrier_dsb_cp15 r0
	teq	r5, #0
	beq	.Lv7_compose_control
	tlb_invalidate_all r0
.Lv7_compose_control:
	read_sctlr r0
	bic	r0, r0, #(SCTLR_TRE | SCTLR_A)
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #CONTROL_BITS_MMU_V7
	orr	r0, r0, #SCTLR_U
	teq	r5, #0
	beq	.Lv7_write_control
	orr	r0, r0, #SCTLR_M
	read_ttbcr r1
	bic	r1, r1, #TTBCR_EAE
	bic	r1, r1, #TTBCR_PD0_AND_N
	write_ttbr0 r10
	mov	r2, #DACR_DOMAIN0_CLIENT
	write_dacr r2
	write_ttbcr r1
.Lv7_write_control:
	mov	r1, #0
	barrier_isb_cp15 r1
	write_sctlr r0
	read_sctlr r0
	barrier_isb_cp15 r1
	mov	pc, r12
endfunc enable_caches_mmu_v7

// enable_caches_mpu_split (protection unit with separate instruction and
// data settings): region 7 over 4 GB, cacheable and bufferable, caches
// invalidated, protection unit and caches on, caches invalidated again.
// Destroys r0.
func enable_caches_mpu_split
	mov	r0, #MPU_REGION7_4GB
	mpu_write_data_region7 r0
	mpu_write_instr_region7 r0
	mov	r0, #MPU_REGION7_BIT
	mpu_write_data_cacheable r0
	mpu_write_instr_cacheable r0
	mpu_write_data_bufferable r0
	mov	r0, #MPU_REGION7_FULL_ACCESS
	mpu_write_instr_access r0
	mpu_write_data_access r0
	mov	r0, #0
	drain_write_buffer r0
	icache_invalidate_all r0
	dcache_invalidate_all r0
	read_sctlr r0
	orr	r0, r0, #(CONTROL_BITS_MPU_SPLIT & 0xF000)
	orr	r0, r0, #(CONTROL_BITS_MPU_SPLIT & 0x00FF)
	write_sctlr r0
	mov	r0, #0
	icache_invalidate_all r0
	dcache_invalidate_all r0
	mov	pc, lr
endfunc enable_caches_mpu_split

// enable_caches_mpu_unified (protection unit with one unified cache and one
// set of settings): region 7 over 4 GB, cache invalidated, protection unit
// and cache on, cache invalidated again.
// Destroys r0.
func enable_caches_mpu_unified
	mov	r0, #MPU_REGION7_4GB
	mpu_write_data_region7 r0
	mov	r0, #MPU_REGION7_BIT
	mpu_write_data_cacheable r0
	mpu_write_data_bufferable r0
	mov	r0, #MPU_REGION7_FULL_ACCESS
	mpu_write_data_access r0
	mov	r0, #0
	ucache_invalidate_all r0
	read_sctlr r0
	orr	r0, r0, #CONTROL_BITS_MPU_UNIFIED
	write_sctlr r0
	mov	r0, #0
	ucache_invalidate_all r0
	mov	pc, lr
endfunc enable_caches_mpu_unified
