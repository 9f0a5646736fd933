// Calls one entry of the cache layer in the start-up state its contract
// assumes (role registers set, garbage elsewhere) and records what survived.

#include "boot_core/asm_macros.h"
#include "boot_core/boot_state.h"

#define CANARY_WORDS	32
#define CANARY		0xCA11AB1E
#define MARK_R6		0x66666666
#define MARK_R7		0x77777777
#define MARK_R8		0x88888888

// Offsets in struct cache_call_record (cache_test.cpp).
#define REC_R4		0
#define REC_R6		4
#define REC_R7		8
#define REC_R8		12
#define REC_SP_BEFORE	16
#define REC_SP_AFTER	20
#define REC_CPSR_BEFORE	24
#define REC_CPSR_AFTER	28
#define REC_SPSR_BEFORE	32
#define REC_SPSR_AFTER	36
#define REC_CANARY_HIT	40

	.section .text.harness, "ax", %progbits
	.arm

// run_cache_operation(operation 0 enable / 1 disable / 2 clean,
//                     r4 value, clean start, clean end, record *)
func run_cache_operation
	push	{r4-r11, lr}
	ldr	r12, [sp, #36]
	push	{r12}
	mov	r5, #CANARY_WORDS
	ldr	r9, .Lcanary
.Lfill_canary:
	str	r9, [sp, -r5, lsl #2]
	subs	r5, r5, #1
	bne	.Lfill_canary
	mov	kernel_run_address, r1
	ldr	relocation_offset, .Lmark_r6
	ldr	machine_type, .Lmark_r7
	ldr	boot_data_pointer, .Lmark_r8
	mrs	r5, cpsr
	str	r5, [r12, #REC_CPSR_BEFORE]
	// A recognisable SPSR (flags and mode bits of the current mode).
	orr	r5, r5, #0xA0000000
	msr	spsr_fsxc, r5
	str	r5, [r12, #REC_SPSR_BEFORE]
	str	sp, [r12, #REC_SP_BEFORE]
	cmp	r0, #1
	mov	r0, r2
	mov	r1, r3
	ldr	r2, .Lcanary
	mov	r3, r2
	mov	r5, r2
	mov	r9, r2
	mov	r10, r2
	mov	r11, r2
	mov	r12, r2
	blo	.Lcall_enable
	beq	.Lcall_disable
	bl	clean_caches_range
	b	.Lrecord
.Lcall_enable:
	bl	enable_caches
	b	.Lrecord
.Lcall_disable:
	bl	disable_caches
.Lrecord:
	ldr	r12, [sp]
	str	r4, [r12, #REC_R4]
	str	r6, [r12, #REC_R6]
	str	r7, [r12, #REC_R7]
	str	r8, [r12, #REC_R8]
	str	sp, [r12, #REC_SP_AFTER]
	mrs	r5, cpsr
	str	r5, [r12, #REC_CPSR_AFTER]
	mrs	r5, spsr
	str	r5, [r12, #REC_SPSR_AFTER]
	mov	r0, #0
	mov	r5, #CANARY_WORDS
	ldr	r9, .Lcanary
.Lcheck_canary:
	ldr	r1, [sp, -r5, lsl #2]
	teq	r1, r9
	addne	r0, r0, #1
	subs	r5, r5, #1
	bne	.Lcheck_canary
	str	r0, [r12, #REC_CANARY_HIT]
	pop	{r12}
	pop	{r4-r11, pc}
.Lcanary:
	.word	CANARY
.Lmark_r6:
	.word	MARK_R6
.Lmark_r7:
	.word	MARK_R7
.Lmark_r8:
	.word	MARK_R8
endfunc run_cache_operation

func read_midr_register
	mrc	p15, 0, r0, c0, c0, 0
	mov	pc, lr
endfunc read_midr_register

func read_control_register
	mrc	p15, 0, r0, c1, c0, 0
	mov	pc, lr
endfunc read_control_register

func current_program_address
	mov	r0, lr
	mov	pc, lr
endfunc current_program_address
