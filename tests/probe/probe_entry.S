// Entry of the probe kernel: the first byte of probe.bin.
//
// The probe is entered like a kernel, in ARM state at any address that is a
// multiple of 4, in any privileged mode (Supervisor, HYP, ...). It keeps the
// registers it was entered with, sets up a stack in the memory just above its
// own bytes (its zero-initialised area, PROBE_STACK_SIZE bytes), hands the
// recorded state to probe_main and ends the emulator through semihosting.
//
// The header words after the first branch are filled in by pad_probe.py,
// which appends the padding and computes the checksum over the whole file.

#include "tests/probe/probe_layout.h"

	.section .text.probe_entry, "ax", %progbits
	.arm
	.global probe_base
	.hidden probe_base
	.type probe_base, %function
probe_base:
	b	probe_start
	.ascii	"PRB1"				// PROBE_HEADER_MAGIC
probe_checked_length:
	.word	0				// bytes covered by the checksum
probe_checked_crc:
	.word	0				// CRC-32 of them, this word read as 0

probe_start:
	// Nothing may touch r0-r2 before they are stored. r3 = CPSR at entry.
	mrs	r3, cpsr
	adr	r4, probe_base			// the address the probe was entered at

	// Stack: above the checked bytes, rounded up to 16, PROBE_STACK_SIZE deep.
	ldr	r5, probe_checked_length
	add	r5, r5, #15
	bic	r5, r5, #15
	add	r5, r5, r4
	add	sp, r5, #PROBE_STACK_SIZE
	sub	sp, sp, #PROBE_ENTRY_STATE_SIZE

	str	r0, [sp, #PROBE_STATE_R0]
	str	r1, [sp, #PROBE_STATE_R1]
	str	r2, [sp, #PROBE_STATE_R2]
	str	r3, [sp, #PROBE_STATE_CPSR]
	str	r4, [sp, #PROBE_STATE_ENTRY]
	str	r5, [sp, #PROBE_STATE_SCRATCH]

	// Control registers: not readable in User mode; HSCTLR only in HYP mode.
	mov	r6, #0
	mov	r7, #0
	and	r0, r3, #0x1f
	cmp	r0, #0x10			// User mode
	beq	.Lregisters_read
	mrc	p15, 0, r6, c1, c0, 0		// read SCTLR (control register)
	orr	r7, r7, #PROBE_HAVE_SCTLR
	cmp	r0, #0x1a			// HYP mode
	bne	.Lregisters_read
	mrc	p15, 4, r0, c1, c0, 0		// read HSCTLR
	str	r0, [sp, #PROBE_STATE_HSCTLR]
	orr	r7, r7, #PROBE_HAVE_HSCTLR
.Lregisters_read:
	str	r6, [sp, #PROBE_STATE_SCTLR]
	str	r7, [sp, #PROBE_STATE_FLAGS]

	mov	r0, sp
	bl	probe_main

	// SYS_EXIT with ADP_Stopped_ApplicationExit: the emulator exits with 0.
	mov	r0, #0x18
	ldr	r1, =0x20026
	svc	0x123456
.Lstopped:
	b	.Lstopped
	.ltorg
	.size probe_base, . - probe_base
