// Coprocessor-15 operations of the cache and MMU layer, one macro each,
// named for the architectural operation. Opcode 1 is 0 throughout.
//
// Operations that take no value still transfer a register; the caller passes
// one that holds 0 (the architecture asks for "should be zero" there).
// Several encodings name different registers on protection-unit and MMU
// processors; each macro is named for the meaning its callers use.
//
// Include from .S files only.
#pragma once

#ifdef __ASSEMBLER__

// Control-register bits (SCTLR on ARMv6 and ARMv7).
#define SCTLR_M		(1 << 0)	// MMU or protection unit on
#define SCTLR_A		(1 << 1)	// alignment checking
#define SCTLR_C		(1 << 2)	// data or unified cache
#define SCTLR_W		(1 << 3)	// write buffer
#define SCTLR_BIT4	(1 << 4)	// reads as one on older processors
#define SCTLR_CP15BEN	(1 << 5)	// ARMv7: coprocessor-15 barriers enabled
#define SCTLR_I		(1 << 12)	// instruction cache
#define SCTLR_RR	(1 << 14)	// cache replacement strategy
#define SCTLR_U		(1 << 22)	// unaligned access
#define SCTLR_TRE	(1 << 28)	// TEX remap

// ---- Identification ---------------------------------------------------------

// Main ID register (MIDR).
.macro read_midr rd
	mrc	p15, 0, \rd, c0, c0, 0
.endm

// Cache Type Register (CTR). Processors without one return MIDR here.
.macro read_ctr rd
	mrc	p15, 0, \rd, c0, c0, 1
.endm

// ID_MMFR0: bits 3:0 are non-zero when a virtual memory system is present.
#define ID_MMFR0_VMSA_MASK	0xF
.macro read_id_mmfr0 rd
	mrc	p15, 0, \rd, c0, c1, 4
.endm

// ID_MMFR1: bits 19:16 are non-zero when whole-cache maintenance of a split
// level-1 cache is offered.
.macro read_id_mmfr1 rd
	mrc	p15, 0, \rd, c0, c1, 5
.endm

// ---- System control -----------------------------------------------------------

// Control register (SCTLR on ARMv6 and ARMv7).
.macro read_sctlr rd
	mrc	p15, 0, \rd, c1, c0, 0
.endm

.macro write_sctlr rs
	mcr	p15, 0, \rs, c1, c0, 0
.endm

// ---- MMU: translation table, domains ------------------------------------------

.macro write_ttbr0 rs
	mcr	p15, 0, \rs, c2, c0, 0
.endm

.macro read_ttbcr rd
	mrc	p15, 0, \rd, c2, c0, 2
.endm

.macro write_ttbcr rs
	mcr	p15, 0, \rs, c2, c0, 2
.endm

// Domain access control register (DACR).
.macro write_dacr rs
	mcr	p15, 0, \rs, c3, c0, 0
.endm

// ---- Protection unit (same encodings as the MMU registers above) ----------------

.macro mpu_write_data_cacheable rs
	mcr	p15, 0, \rs, c2, c0, 0
.endm

.macro mpu_write_instr_cacheable rs
	mcr	p15, 0, \rs, c2, c0, 1
.endm

// Data bufferable (write-buffer) bits; on processors with one set of
// settings these are the only bufferable bits.
.macro mpu_write_data_bufferable rs
	mcr	p15, 0, \rs, c3, c0, 0
.endm

.macro mpu_write_data_access rs
	mcr	p15, 0, \rs, c5, c0, 0
.endm

.macro mpu_write_instr_access rs
	mcr	p15, 0, \rs, c5, c0, 1
.endm

.macro mpu_write_data_region7 rs
	mcr	p15, 0, \rs, c6, c7, 0
.endm

.macro mpu_write_instr_region7 rs
	mcr	p15, 0, \rs, c6, c7, 1
.endm

// ISB, the ARMv7 instruction (not a coprocessor-15 operation). The cache
// layer's files are assembled for ARMv4, the oldest processor they run on;
// only this instruction is assembled for ARMv7, and only the ARMv7 routines
// use it.
.macro barrier_isb
	.arch	armv7-a
	isb
	.arch	armv4
.endm

// Switches the ARMv7 coprocessor-15 barrier operations on (SCTLR.CP15BEN)
// where they are off, so that the barrier macros below work; the control
// register is written only when the bit was clear. Destroys rtmp.
.macro enable_cp15_barriers rtmp
	read_sctlr \rtmp
	tst	\rtmp, #SCTLR_CP15BEN
	bne	.Lcp15_barriers_already_on\@
	orr	\rtmp, \rtmp, #SCTLR_CP15BEN
	write_sctlr \rtmp
	barrier_isb
.Lcp15_barriers_already_on\@:
.endm

// ---- Cache, branch predictor and TLB maintenance --------------------------------

// Invalidate the unified cache of a protection-unit processor.
.macro ucache_invalidate_all rzero
	mcr	p15, 0, \rzero, c7, c0, 0
.endm

.macro icache_invalidate_all rzero
	mcr	p15, 0, \rzero, c7, c5, 0
.endm

// Flush the prefetch buffer: the coprocessor-15 form of ISB.
.macro barrier_isb_cp15 rzero
	mcr	p15, 0, \rzero, c7, c5, 4
.endm

.macro bpred_invalidate_all rzero
	mcr	p15, 0, \rzero, c7, c5, 6
.endm

.macro dcache_invalidate_all rzero
	mcr	p15, 0, \rzero, c7, c6, 0
.endm

// Invalidate the instruction and data caches together.
.macro idcache_invalidate_all rzero
	mcr	p15, 0, \rzero, c7, c7, 0
.endm

// Drain the write buffer. ARMv6 and ARMv7 name the same operation DSB.
.macro drain_write_buffer rzero
	mcr	p15, 0, \rzero, c7, c10, 4
.endm

.macro barrier_dsb_cp15 rzero
	drain_write_buffer \rzero
.endm

.macro dcache_clean_inv_all rzero
	mcr	p15, 0, \rzero, c7, c14, 0
.endm

// Clean and invalidate the data-cache line that holds address ra.
.macro dcache_clean_inv_line ra
	mcr	p15, 0, \ra, c7, c14, 1
.endm

// Clean and invalidate the data-cache entry selected by index and segment.
.macro dcache_clean_inv_index rsel
	mcr	p15, 0, \rsel, c7, c14, 2
.endm

// Test, clean and invalidate the data cache: the result goes to the
// condition flags; Z set means the whole data cache is clean.
.macro dcache_test_clean_inv
	mrc	p15, 0, APSR_nzcv, c7, c14, 3
.endm

.macro ucache_clean_inv_all rzero
	mcr	p15, 0, \rzero, c7, c15, 0
.endm

// Invalidate the instruction and data TLBs.
.macro tlb_invalidate_all rzero
	mcr	p15, 0, \rzero, c8, c7, 0
.endm

// ---- HYP stub: identification and the HYP-mode registers ---------------------

// Multiprocessor affinity register (MPIDR).
.macro read_mpidr rd
	mrc	p15, 0, \rd, c0, c0, 5
.endm

// ID_PFR1: bits 31:28 are non-zero when the GIC CPU interface has system
// registers.
.macro read_id_pfr1 rd
	mrc	p15, 0, \rd, c0, c1, 1
.endm

// The registers below exist only with the virtualization extensions and are
// reached from HYP mode only; their users assemble for ARMv7 with
// ".arch_extension virt".

// Virtualization processor ID and multiprocessor ID registers (VPIDR,
// VMPIDR): what MIDR and MPIDR read in the lower modes.
.macro write_vpidr rs
	mcr	p15, 4, \rs, c0, c0, 0
.endm

.macro write_vmpidr rs
	mcr	p15, 4, \rs, c0, c0, 5
.endm

// HYP system control register (HSCTLR).
.macro read_hsctlr rd
	mrc	p15, 4, \rd, c1, c0, 0
.endm

.macro write_hsctlr rs
	mcr	p15, 4, \rs, c1, c0, 0
.endm

// HYP configuration, debug configuration, coprocessor trap and system trap
// registers (HCR, HDCR, HCPTR, HSTR).
.macro write_hcr rs
	mcr	p15, 4, \rs, c1, c1, 0
.endm

.macro read_hdcr rd
	mrc	p15, 4, \rd, c1, c1, 1
.endm

.macro write_hdcr rs
	mcr	p15, 4, \rs, c1, c1, 1
.endm

.macro write_hcptr rs
	mcr	p15, 4, \rs, c1, c1, 2
.endm

.macro write_hstr rs
	mcr	p15, 4, \rs, c1, c1, 3
.endm

// HYP vector base address register (HVBAR).
.macro write_hvbar rs
	mcr	p15, 4, \rs, c12, c0, 0
.endm

// GIC CPU interface: HYP system register enable (ICC_HSRE) and the virtual
// interface's HYP control register (ICH_HCR).
.macro read_icc_hsre rd
	mrc	p15, 4, \rd, c12, c9, 5
.endm

.macro write_icc_hsre rs
	mcr	p15, 4, \rs, c12, c9, 5
.endm

.macro write_ich_hcr rs
	mcr	p15, 4, \rs, c12, c11, 0
.endm

#endif
