// Processor-mode constants and the assembler macros shared by the start-up
// flow (boot_entry.S) and the hand-over (handover.S).
//
// Include from .S files only.
#pragma once

#ifdef __ASSEMBLER__

#define PSR_MODE_MASK		0x1F
#define PSR_MODE_HYP		0x1A
#define PSR_A			0x100		// asynchronous aborts masked
// The control byte for Supervisor mode with IRQ and FIQ masked, ARM state.
#define PSR_SVC_IRQ_FIQ_MASKED	0xD3

#define HSCTLR_M		(1 << 0)	// HYP MMU on
#define HSCTLR_C		(1 << 2)	// HYP data cache on
#define HSCTLR_CP15BEN		(1 << 5)	// coprocessor-15 barriers enabled in HYP mode
#define HSCTLR_TE		(1 << 30)	// exceptions into HYP taken in Thumb state

#define KERNEL_OFFSET_IN_RAM	0x8000
#define DECOMPRESSOR_HEAP_SIZE	0x10000

// One instruction of the virtualization extensions (ERET, HVC, the banked
// ELR_hyp) or of ARMv7 (ISB), for the steps that run only in HYP mode. The
// rest of the start-up code is assembled for ARMv4, the oldest processor it
// runs on.
.macro hyp_only instruction:vararg
	.arch	armv7-a
	.arch_extension virt
	\instruction
	.arch	armv4
.endm

// \reg = running address of a symbol, from a literal-pool word that holds
// the symbol's offset from the word itself (.word symbol - .). Works at any
// load address and before any fix-up. \tmp is destroyed.
.macro running_address reg, tmp, pool_word
	adr	\tmp, \pool_word
	ldr	\reg, \pool_word
	add	\reg, \reg, \tmp
.endm

// \reg = the unpacked size from unpacked_size_trailer, whose running address
// is in \at. The trailer follows the payload with no alignment, so it is read
// one byte at a time, least significant first. \tmp is destroyed.
.macro read_unpacked_size reg, at, tmp
	ldrb	\reg, [\at]
	ldrb	\tmp, [\at, #1]
	orr	\reg, \reg, \tmp, lsl #8
	ldrb	\tmp, [\at, #2]
	orr	\reg, \reg, \tmp, lsl #16
	ldrb	\tmp, [\at, #3]
	orr	\reg, \reg, \tmp, lsl #24
.endm

// From HYP mode to Supervisor mode with asynchronous aborts, IRQ and FIQ
// masked, through an exception return to \continue. Only the mode field and
// the mask bits change. Destroys \tmp and lr.
.macro drop_from_hyp_to_supervisor tmp, continue
	mrs	\tmp, cpsr
	bic	\tmp, \tmp, #PSR_MODE_MASK
	orr	\tmp, \tmp, #PSR_SVC_IRQ_FIQ_MASKED
	orr	\tmp, \tmp, #PSR_A
	msr	spsr_cxsf, \tmp			// SPSR_hyp: the mode to return to
	adr	lr, \continue
	hyp_only msr elr_hyp, lr		// ELR_hyp: where to return
	hyp_only eret
.endm

#endif
