// Start code and processor-level helpers of the HYP stub test program.
//
// The program is loaded by QEMU as a raw image at its link address and
// entered at its first byte, in HYP mode on a board with virtualization,
// otherwise in Supervisor mode. Everything here is called from
// hyp_test.cpp with the usual procedure-call rules unless it says otherwise.
// The register encodings are written out here on their own, apart from the
// stub's, so that a wrong encoding in the stub shows up as a mismatch.

	.arch	armv7-a
	.arch_extension virt
	.syntax	unified

#define MODE_MASK	0x1F
#define SVC_MODE	0x13
#define HYP_MODE	0x1A
#define MASK_AIF	0x1C0

// Function numbers served by test_hyp_vectors (chosen apart from the stub's
// 0 and 1, so a call that reaches the wrong table is seen).
#define TEST_CALL_SNAPSHOT	0x7E570001
#define TEST_CALL_RAISE		0x7E570002
#define TEST_SNAPSHOT_DONE	0x5AFE0001
#define TEST_UNKNOWN_CALL	0xDEAD0001

	.section .text.start, "ax", %progbits
	.global	_start
_start:
	mrs	r4, cpsr
	ldr	sp, =hyp_test_stack_top
	ldr	r0, =__bss_start
	ldr	r1, =__bss_end
	mov	r2, #0
.Lclear_bss:
	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	.Lclear_bss
	mov	r0, r4
	bl	hyp_test_main
	b	.

	.text

// ---- coprocessor-15 accessors: read_<name>() and write_<name>(value) ------
.macro cp15_accessor name, op1, crn, crm, op2
	.global	read_\name
	.type	read_\name, %function
read_\name:
	mrc	p15, \op1, r0, \crn, \crm, \op2
	bx	lr
	.global	write_\name
	.type	write_\name, %function
write_\name:
	mcr	p15, \op1, r0, \crn, \crm, \op2
	isb
	bx	lr
.endm

	cp15_accessor midr,	0, c0, c0, 0
	cp15_accessor mpidr,	0, c0, c0, 5
	cp15_accessor id_pfr1,	0, c0, c1, 1
	cp15_accessor sctlr,	0, c1, c0, 0
	cp15_accessor vpidr,	4, c0, c0, 0
	cp15_accessor vmpidr,	4, c0, c0, 5
	cp15_accessor hsctlr,	4, c1, c0, 0
	cp15_accessor hcr,	4, c1, c1, 0
	cp15_accessor hdcr,	4, c1, c1, 1
	cp15_accessor hcptr,	4, c1, c1, 2
	cp15_accessor hstr,	4, c1, c1, 3
	cp15_accessor hvbar,	4, c12, c0, 0
	cp15_accessor icc_hsre,	4, c12, c9, 5
	cp15_accessor ich_hcr,	4, c12, c11, 0

	.global	read_cpsr
read_cpsr:
	mrs	r0, cpsr
	bx	lr

// read_hyp_registers(r0 = record, see struct hyp_registers): HYP mode only.
// Uses r0 and r1 and no stack, so the test vectors can call it as well.
	.global	read_hyp_registers
read_hyp_registers:
	mrc	p15, 4, r1, c12, c0, 0		// HVBAR
	str	r1, [r0, #0]
	mrc	p15, 4, r1, c1, c1, 0		// HCR
	str	r1, [r0, #4]
	mrc	p15, 4, r1, c1, c1, 2		// HCPTR
	str	r1, [r0, #8]
	mrc	p15, 4, r1, c1, c1, 3		// HSTR
	str	r1, [r0, #12]
	mrc	p15, 4, r1, c1, c0, 0		// HSCTLR
	str	r1, [r0, #16]
	mrc	p15, 4, r1, c1, c1, 1		// HDCR
	str	r1, [r0, #20]
	mrc	p15, 4, r1, c0, c0, 0		// VPIDR
	str	r1, [r0, #24]
	mrc	p15, 4, r1, c0, c0, 5		// VMPIDR
	str	r1, [r0, #28]
	mrc	p15, 0, r1, c1, c0, 0		// SCTLR
	str	r1, [r0, #32]
	mov	r1, #0
	str	r1, [r0, #36]
	str	r1, [r0, #40]
	mrc	p15, 0, r1, c0, c1, 1		// ID_PFR1: GIC system registers?
	tst	r1, #0xF0000000
	bxeq	lr
	mrc	p15, 4, r1, c12, c9, 5		// ICC_HSRE
	str	r1, [r0, #36]
	mrc	p15, 4, r1, c12, c11, 0		// ICH_HCR
	str	r1, [r0, #40]
	bx	lr

// drop_to_supervisor(): from HYP mode, returns to the caller in Supervisor
// mode with A, I and F masked and the same stack pointer.
	.global	drop_to_supervisor
drop_to_supervisor:
	mrs	r0, cpsr
	bic	r0, r0, #MODE_MASK
	orr	r0, r0, #SVC_MODE
	orr	r0, r0, #MASK_AIF
	msr	spsr_cxsf, r0
	msr	ELR_hyp, lr
	msr	SP_svc, sp
	eret

// raise_to_hyp(): from Supervisor mode with test_hyp_vectors installed,
// returns to the caller in HYP mode with the same stack pointer.
	.global	raise_to_hyp
raise_to_hyp:
	mov	r2, lr			// HYP mode has no banked lr of its own
	ldr	r0, =TEST_CALL_RAISE
	hvc	#0
	bx	r2

// hvc_call(function, argument) -> r0 after HVC #0.
	.global	hvc_call
hvc_call:
	hvc	#0
	bx	lr

// hvc_snapshot(record, hvbar_after) -> TEST_SNAPSHOT_DONE when
// test_hyp_vectors took the call: it filled the record in HYP mode and then
// set HVBAR to hvbar_after.
	.global	hvc_snapshot
hvc_snapshot:
	mov	r2, r1
	mov	r1, r0
	ldr	r0, =TEST_CALL_SNAPSHOT
	hvc	#0
	bx	lr

// The test's own HYP vectors: they stand in for the stub's when the test
// must look at HYP state from Supervisor mode.
	.balign	32
	.global	test_hyp_vectors
test_hyp_vectors:
	b	.
	b	.
	b	.
	b	.
	b	.
	b	test_hyp_trap
	b	.
	b	.

test_hyp_trap:
	ldr	r3, =TEST_CALL_SNAPSHOT
	cmp	r0, r3
	beq	.Ltrap_snapshot
	ldr	r3, =TEST_CALL_RAISE
	cmp	r0, r3
	beq	.Ltrap_raise
	ldr	r0, =TEST_UNKNOWN_CALL
	eret
.Ltrap_snapshot:
	mov	r3, r2
	mov	r0, r1
	bl	read_hyp_registers
	mcr	p15, 4, r3, c12, c0, 0		// HVBAR
	ldr	r0, =TEST_SNAPSHOT_DONE
	eret
.Ltrap_raise:
	mrs	r1, SP_svc
	mov	sp, r1
	mrs	r1, ELR_hyp
	bx	r1

// call_with_register_check(routine, r0 value, record of 15 words): calls the
// routine with every other register set to a known pattern (see
// register_pattern in hyp_test.cpp), then stores r0..r12 and sp as they came
// back, and the sp before the call.
	.global	call_with_register_check
call_with_register_check:
	push	{r4-r11, lr}
	adr	r3, .Lcheck_scratch
	str	r0, [r3, #0]
	str	r2, [r3, #4]
	str	sp, [r3, #8]
	mov	r0, r1
	ldr	r1, =0x01010101
	ldr	r2, =0x02020202
	ldr	r3, =0x03030303
	ldr	r4, =0x04040404
	ldr	r5, =0x05050505
	ldr	r6, =0x06060606
	ldr	r7, =0x07070707
	ldr	r8, =0x08080808
	ldr	r9, =0x09090909
	ldr	r10, =0x0A0A0A0A
	ldr	r11, =0x0B0B0B0B
	ldr	r12, =0x0C0C0C0C
	adr	lr, .Lcheck_returned
	ldr	pc, .Lcheck_scratch
.Lcheck_returned:
	str	sp, .Lcheck_scratch + 12
	ldr	sp, .Lcheck_scratch + 4
	stm	sp, {r0-r12}
	mov	r0, sp
	ldr	r1, .Lcheck_scratch + 12
	str	r1, [r0, #52]
	ldr	sp, .Lcheck_scratch + 8
	str	sp, [r0, #56]
	pop	{r4-r11, pc}
	.ltorg
.Lcheck_scratch:
	.word	0, 0, 0, 0

// Continuations reached through hyp_call_jump: each runs on a stack of its
// own and hands the CPSR it finds to hyp_test.cpp.
	.balign	4
	.global	jump_target_arm
jump_target_arm:
	mrs	r0, cpsr
	ldr	sp, =hyp_test_stack_top
	bl	hyp_test_after_arm_jump
	b	.

	.thumb
	.balign	4
	.global	jump_target_thumb
	.type	jump_target_thumb, %function
jump_target_thumb:
	mrs	r0, cpsr
	ldr	r1, =hyp_test_stack_top
	mov	sp, r1
	blx	hyp_test_after_thumb_jump
	b	.
	.ltorg
	.arm

// semihosting_write0(text), semihosting_exit(status): ARM semihosting.
	.global	semihosting_write0
semihosting_write0:
	mov	r1, r0
	mov	r0, #0x04			// SYS_WRITE0
	svc	#0x123456
	bx	lr

	.global	semihosting_exit
semihosting_exit:
	cmp	r0, #0
	ldreq	r1, =0x20026			// ADP_Stopped_ApplicationExit
	ldrne	r1, =0x20024			// ADP_Stopped_InternalError
	mov	r0, #0x18			// SYS_EXIT
	svc	#0x123456
	b	.
	.ltorg
