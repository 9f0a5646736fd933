// Placement shim of the emulator bench.
//
// Given to QEMU as -kernel, so that it is entered the way QEMU's own loader
// enters a kernel (r1 = machine number, r2 = boot data). The image to start
// is loaded elsewhere by QEMU's generic loader (the stage). The shim moves
// itself to a scratch area, moves the image from the stage to its
// destination (which may overlap the shim's first home and the stage), and
// jumps to it with r1 and r2 as QEMU set them (or r2 as the bench asks, for
// boot data that the bench's generic loader put in place) and r0 as the
// bench asks.
//
// It can enter the image in another mode or with other interrupt masks (the
// CPSR's control and extension bytes as the bench asks). For a start in User
// mode it also installs a stand-in for the debug monitor's SVC services (see
// angel_svc); the emulator's own semihosting must then be off, since it
// would take the SVCs itself and does not serve the request to enter
// Supervisor mode.
//
// The bench fills in the parameter block (bench.py, patch_shim); the words
// are read relative to the program counter, so the shim runs at any address.

	.section .text.shim, "ax", %progbits
	.arm
	.global shim_base
	.type shim_base, %function
shim_base:
	b	shim_start
	.ascii	"SHIM"
param_source:		.word 0		// stage address of the image
param_destination:	.word 0		// where the image runs
param_length:		.word 0		// bytes to move
param_r0:		.word 0		// r0 at the image's entry
param_flags:		.word 0		// SHIM_FLAG_* below
param_uart:		.word 0		// UART data register for angel_svc
param_scratch:		.word 0		// 32-aligned free RAM: shim copy and stack
param_cpsr:		.word 0		// CPSR bits 15..0 at the image's entry
param_r2:		.word 0		// r2 at the image's entry, with SHIM_FLAG_R2

#define SHIM_FLAG_ANGEL		1	// install the SVC stand-in
#define SHIM_FLAG_VBAR		2	// its vectors through VBAR (else written at 0)
#define SHIM_FLAG_CPSR		4	// enter with param_cpsr
#define SHIM_FLAG_R2		8	// enter with param_r2 instead of QEMU's r2
#define SCRATCH_STACK_TOP	0x1000

shim_start:
	// r1 and r2 stay untouched until the jump (r2 unless the bench sets it).
	adr	r3, shim_base
	ldr	r4, param_scratch
	adr	r5, shim_end
	mov	r6, r4
.Lcopy_shim:
	ldr	r0, [r3], #4
	str	r0, [r6], #4
	cmp	r3, r5
	blo	.Lcopy_shim
	add	pc, r4, #(shim_moved - shim_base)

shim_moved:
	ldr	r3, param_source
	ldr	r4, param_destination
	ldr	r5, param_length
	add	r5, r5, #3
	bic	r5, r5, #3
	cmp	r4, r3
	bhi	.Lmove_down
.Lmove_up:				// destination below the source: lowest word first
	subs	r5, r5, #4
	ldrhs	r0, [r3], #4
	strhs	r0, [r4], #4
	bhi	.Lmove_up
	b	.Lmoved
.Lmove_down:				// destination above: highest word first
	add	r3, r3, r5
	add	r4, r4, r5
.Lmove_down_loop:
	subs	r5, r5, #4
	ldrhs	r0, [r3, #-4]!
	strhs	r0, [r4, #-4]!
	bhi	.Lmove_down_loop
.Lmoved:
	ldr	r5, param_flags
	tst	r5, #SHIM_FLAG_ANGEL
	beq	.Lset_mode

	// The SVC vector leads to angel_svc, which runs on the scratch stack.
	adr	r0, shim_vectors
	tst	r5, #SHIM_FLAG_VBAR
	mcrne	p15, 0, r0, c12, c0, 0		// write VBAR
	bne	.Lvectors_set
	ldr	r0, .Lsvc_vector_word		// ldr pc, [pc, #0x18]: loads from 0x28
	mov	r3, #0
	str	r0, [r3, #0x08]
	adr	r0, angel_svc
	str	r0, [r3, #0x28]
.Lvectors_set:
	ldr	r0, param_scratch
	add	sp, r0, #SCRATCH_STACK_TOP

.Lset_mode:
	tst	r5, #SHIM_FLAG_CPSR
	ldrne	r0, param_cpsr
	msrne	cpsr_cx, r0

.Lenter_image:
	tst	r5, #SHIM_FLAG_R2
	ldrne	r2, param_r2
	ldr	r0, param_r0
	ldr	pc, param_destination

.Lsvc_vector_word:
	.word	0xE59FF018

// Stand-in for the debug monitor's SVC services: SVC 0x123456 with r0 =
// 0x17 (enter Supervisor mode: returns in Supervisor mode), 0x04 (write the
// NUL-terminated text at r1), 0x03 (write the byte at r1), 0x18 (stop:
// spins). Other requests return at once. Keeps every register but r0 for
// 0x17 and the stop, and all of them otherwise; the flags come back through
// the SPSR.
	.balign 32
shim_vectors:
	b	shim_vectors		// reset
	b	shim_vectors + 4	// undefined instruction
	b	angel_svc		// SVC
	b	shim_vectors + 12	// prefetch abort
	b	shim_vectors + 16	// data abort
	b	shim_vectors + 20	// not used
	b	shim_vectors + 24	// IRQ
	b	shim_vectors + 28	// FIQ

angel_svc:
	cmp	r0, #0x17
	moveq	pc, lr			// stays in Supervisor mode
	stmfd	sp!, {r1-r3, lr}
	ldr	r2, param_uart
	cmp	r0, #0x04
	beq	.Lwrite_text
	cmp	r0, #0x03
	beq	.Lwrite_byte
	cmp	r0, #0x18
.Lstopped:
	beq	.Lstopped
	b	.Lservice_done
.Lwrite_text:
	ldrb	r3, [r1], #1
	cmp	r3, #0
	strne	r3, [r2]
	bne	.Lwrite_text
	b	.Lservice_done
.Lwrite_byte:
	ldrb	r3, [r1]
	str	r3, [r2]
.Lservice_done:
	ldmfd	sp!, {r1-r3, lr}
	movs	pc, lr
	.ltorg
	.balign 4
shim_end:
	.size shim_base, . - shim_base
