// HYP stub: what stays behind in HYP mode while the boot core works in
// Supervisor mode, and the hypervisor calls through which Supervisor mode
// moves the HYP vector base or continues in HYP mode.
//
// Hypervisor-call convention: HVC #0 with r0 = function number and
// r1 = argument; on return r0 = the result.
//   0  HVBAR = r1 (a 32-byte aligned vector table), result 0
//   1  continue at r1 in HYP mode (bit 0 set: Thumb state); never returns
//   any other number: result HYP_CALL_UNKNOWN_RESULT, nothing changed
//
// The rest of the boot core is built for ARMv4. The virtualization
// instructions are allowed in this file only, and hyp_stub_setup executes
// none of them (nor anything newer than ARMv4) before it has seen HYP mode,
// so it can be called on every processor.

#include "boot_core/asm_macros.h"
#include "boot_core/cp15_ops.h"

	.arch	armv7-a
	.arch_extension virt
	.syntax	unified

#define MODE_MASK		0x1F
#define HYP_MODE		0x1A

#define HYP_CALL_SET_VECTOR_BASE	0
#define HYP_CALL_JUMP			1
#define HYP_CALL_UNKNOWN_RESULT		0x0BADCA11

// HDCR: only the HPMN field (number of counters for the lower modes) is kept.
#define HDCR_HPMN_MASK		0x1F

// SCTLR (the non-HYP system control register) bits cleared for the lower
// modes; SCTLR_CP15BEN is set.
#define SCTLR_ITD		(1 << 7)
#define SCTLR_SED		(1 << 8)
#define SCTLR_WXN		(1 << 19)
#define SCTLR_UWXN		(1 << 20)

// ID_PFR1 bits 31..28: GIC system-register interface.
#define ID_PFR1_GIC_MASK	0xF0000000
// ICC_HSRE bits.
#define ICC_HSRE_SRE		(1 << 0)
#define ICC_HSRE_ENABLE		(1 << 3)

	.section .text.hyp_stub, "ax", %progbits

// The stub's HYP vectors. Only the Hyp Trap entry, where an HVC from a
// lower mode arrives, is live; any other exception into HYP mode stops at
// its vector.
	align_with_nops 5
func hyp_stub_exception_table
	b	.			// 0x00 not used
	b	.			// 0x04 Undefined Instruction
	b	.			// 0x08 Hypervisor Call from HYP mode
	b	.			// 0x0C Prefetch Abort
	b	.			// 0x10 Data Abort
	b	hyp_call_dispatch	// 0x14 Hyp Trap: HVC from a lower mode
	b	.			// 0x18 IRQ
	b	.			// 0x1C FIQ
endfunc hyp_stub_exception_table

// hyp_stub_setup: no arguments, no result, no stack.
// Outside HYP mode it returns at once and changes nothing. In HYP mode it
// installs hyp_stub_exception_table as HVBAR and puts the hypervisor
// registers into a trap-free state with the HYP MMU and caches off.
// Destroys r0 and the flags only (callers may also count on it keeping
// everything but r0, r3, r12 and the flags).
func hyp_stub_setup
	mrs	r0, cpsr
	and	r0, r0, #MODE_MASK
	teq	r0, #HYP_MODE
	movne	pc, lr			// ARMv4 return: this may run on any processor

	adr	r0, hyp_stub_exception_table
	write_hvbar r0

	// No virtualization, coprocessor or system-register traps; HYP MMU and
	// caches off, exceptions into HYP mode in ARM state, little-endian.
	mov	r0, #0
	write_hcr r0
	write_hcptr r0
	write_hstr r0
	write_hsctlr r0

	// Clear every debug and performance-monitor trap and enable above HPMN.
	read_hdcr r0
	and	r0, r0, #HDCR_HPMN_MASK
	write_hdcr r0

	// The lower modes get CP15 barrier operations and no execute-never
	// or instruction-set restrictions of their own.
	read_sctlr r0
	orr	r0, r0, #SCTLR_CP15BEN
	bic	r0, r0, #(SCTLR_ITD | SCTLR_SED)
	bic	r0, r0, #(SCTLR_WXN | SCTLR_UWXN)
	write_sctlr r0

	// The lower modes read the processor's real identification.
	read_midr r0
	write_vpidr r0
	read_mpidr r0
	write_vmpidr r0

	// With a GIC system-register interface, let the lower modes use it and
	// switch its virtual interface off; when SRE does not stick, the
	// interface is memory-mapped only and ICH_HCR is left alone.
	read_id_pfr1 r0
	tst	r0, #ID_PFR1_GIC_MASK
	beq	.Lsetup_done
	read_icc_hsre r0
	orr	r0, r0, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	write_icc_hsre r0
	isb
	read_icc_hsre r0
	tst	r0, #ICC_HSRE_SRE
	beq	.Lsetup_done
	mov	r0, #0
	write_ich_hcr r0

.Lsetup_done:
	// Make the new trap and control settings take effect before the
	// caller goes on.
	isb
	bx	lr
endfunc hyp_stub_setup

// hyp_call_dispatch: behind the Hyp Trap vector; entered in HYP mode with
// the caller's r0 (function) and r1 (argument). Reads no syndrome: every
// entry counts as a call, since the boot core's own HVCs are the only way
// in once the traps are off. ERET returns to the instruction after the
// caller's HVC, in the caller's mode and with the caller's flags. Changes
// r0 (the result) and nothing else.
func hyp_call_dispatch
	teq	r0, #HYP_CALL_SET_VECTOR_BASE
	beq	.Lcall_set_vector_base
	teq	r0, #HYP_CALL_JUMP
	bxeq	r1			// stays in HYP mode; bit 0 selects Thumb
	movw	r0, #(HYP_CALL_UNKNOWN_RESULT & 0xFFFF)
	movt	r0, #(HYP_CALL_UNKNOWN_RESULT >> 16)
	eret
.Lcall_set_vector_base:
	write_hvbar r1
	mov	r0, #0
	eret
endfunc hyp_call_dispatch

// hyp_call_set_vector_base(r0 = address of a 32-byte aligned HYP vector
// table) -> r0 = 0: HVBAR holds the address when it returns. Called from a
// lower mode; from HYP mode the HVC is taken at the current table's
// Hypervisor Call entry instead (the hand-over relies on that).
// Destroys r0 and r1 only (callers may count on it keeping everything but
// r0, r1, r3 and r12), no stack.
func hyp_call_set_vector_base
	mov	r1, r0
	mov	r0, #HYP_CALL_SET_VECTOR_BASE
	hvc	#0
	bx	lr
endfunc hyp_call_set_vector_base

// hyp_call_jump(r0 = address, bit 0 set for Thumb): continues there in HYP
// mode. Never returns.
func hyp_call_jump
	mov	r1, r0
	mov	r0, #HYP_CALL_JUMP
	hvc	#0
	b	.
endfunc hyp_call_jump
