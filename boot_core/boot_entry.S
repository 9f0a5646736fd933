// boot_entry: the start from a boot loader, from the first instruction after
// the boot header to the kernel jump, with reentry_point (where a relocated
// copy starts) and placement_done_point (where the UEFI hand-over joins).
//
// The start-up state lives in registers for the whole flow (boot_state.h):
// kernel_run_address (r4, bit 0 = caches_pending), relocation_offset (r6),
// machine_type (r7), boot_data_pointer (r8); entry_mode is the SPSR of the
// mode the flow runs in. Every callee keeps r4, r6, r7, r8 and sp: the cache
// layer by contract, hyp_stub_setup and hyp_call_set_vector_base because
// they touch only r0, r1, r3 and r12, the C++ routines by the procedure call
// standard.
//
// Everything is reached relative to the program counter through the literal
// pool at the end, whose words hold offsets from themselves: this code runs
// before global_offset_table is fixed up, at any load address. The pool
// comes after placement_done_point because the unpacked kernel may overwrite
// everything before that point, and the steps after the decompression still
// read the pool.
#include "boot_core/asm_macros.h"
#include "boot_core/boot_state.h"
#include "boot_core/startup_macros.h"

#define ANGEL_ENTER_SUPERVISOR	0x17
#define ANGEL_CALL		0x123456
#define RAM_START_GUESS_MASK	0xF8000000
#define RELOCATION_ROOM		0x900
// A run address this far above the heap leaves room for translation_table.
#define OVERLAP_MARGIN		0x4000

	// The image's linker script lays out the same sizes; these absolute
	// symbols let the link check that both agree.
	.global	startup_kernel_offset_in_ram, startup_decompressor_heap_size, startup_relocation_room
	.hidden	startup_kernel_offset_in_ram, startup_decompressor_heap_size, startup_relocation_room
	.set	startup_kernel_offset_in_ram, KERNEL_OFFSET_IN_RAM
	.set	startup_decompressor_heap_size, DECOMPRESSOR_HEAP_SIZE
	.set	startup_relocation_room, RELOCATION_ROOM

	.section .text.boot_entry, "ax", %progbits

// Entered in ARM state with the MMU off, r1 = machine type, r2 = boot data,
// in any mode; r0 is not read. Never returns.
func boot_entry
	mrs	r6, cpsr			// the entry status word
	bl	hyp_stub_setup			// keeps r1, r2, r6
	mov	machine_type, r1
	// r8 is banked in FIQ mode: the boot data waits in r5 until the flow
	// runs in its final mode.
	mov	r5, r2

	// User mode (mode field's two low bits 0): ask the Angel monitor for
	// Supervisor mode.
	tst	r6, #3
	bne	.Lleave_entry_mode
	mov	r0, #ANGEL_ENTER_SUPERVISOR
	svc	#ANGEL_CALL

.Lleave_entry_mode:
	mrs	r0, cpsr
	and	r1, r0, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_HYP
	bne	.Lset_control_byte
	drop_from_hyp_to_supervisor r0, .Lin_supervisor_mode
.Lset_control_byte:
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_IRQ_FIQ_MASKED
	msr	cpsr_c, r0			// mode, T, F and I only; A as it was
.Lin_supervisor_mode:
	msr	spsr_cxsf, r6			// entry_mode
	mov	boot_data_pointer, r5

	// The RAM start: the running address rounded down to 128 MiB, corrected
	// from the device tree when r2 held one.
	running_address r0, r1, .Lpool_core_stack_top
	mov	sp, r0
	adr	r0, .
	and	r0, r0, #RAM_START_GUESS_MASK
	mov	r1, boot_data_pointer
	bl	ram_start_from_dtb
	add	kernel_run_address, r0, #KERNEL_OFFSET_IN_RAM

	// Caches now, or after the relocation and the clear when the kernel's
	// run address lies just above this code (the deferral window).
	adr	r0, .
	running_address r1, r2, .Lpool_cache_deferral_limit
	cmp	r0, kernel_run_address
	cmplo	kernel_run_address, r1
	orrlo	kernel_run_address, kernel_run_address, #CACHES_PENDING
	blhs	enable_caches

	.global	reentry_point
	.hidden	reentry_point
reentry_point:
.Lreentry:
	running_address r0, r1, .Lpool_core_stack_top
	mov	sp, r0
	running_address r0, r1, .Lpool_unpacked_size_trailer
	read_unpacked_size r9, r0, r1

	// Overlap test: no move when the kernel starts above the heap and the
	// translation table's room, or ends at or below placement_done_point.
	bic	r0, kernel_run_address, #CACHES_PENDING
	add	r1, sp, #DECOMPRESSOR_HEAP_SIZE
	add	r1, r1, #OVERLAP_MARGIN
	cmp	r0, r1
	bhs	.Lplacement_done
	add	r1, r0, r9
	adr	r2, .Lplacement_done
	cmp	r1, r2
	bls	.Lplacement_done

	// Relocation. r10 = destination, r11 = block start (the re-entry
	// point's 32-byte block).
	add	r10, r0, r9
	add	r10, r10, #RELOCATION_ROOM
	bic	r10, r10, #0xFF
	adr	r11, .Lreentry
	bic	r11, r11, #0x1F
	// Started in HYP mode: move the stub's vector base into the copy
	// first; no hypervisor call is made until the copy is complete.
	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	.Lcopy_image
	running_address r0, r1, .Lpool_hyp_stub_exception_table
	sub	r0, r0, r11
	add	r0, r0, r10
	bl	hyp_call_set_vector_base	// keeps r10, r11
.Lcopy_image:
	// Length: from the block start to the end of the initialised data,
	// rounded up to 32 bytes. Copied from the top block down, eight
	// words a step, because the destination may overlap the source from
	// above. r5 = source, r6 = destination (both from the top), lr =
	// lowest source block.
	running_address r5, r1, .Lpool_data_end
	sub	r5, r5, r11
	add	r5, r5, #31
	bic	r5, r5, #31
	add	r6, r10, r5
	add	r5, r11, r5
	mov	lr, r11
.Lcopy_block:
	ldmdb	r5!, {r0-r3, r9-r12}
	stmdb	r6!, {r0-r3, r9-r12}
	cmp	r5, lr
	bhi	.Lcopy_block
	// r6 stopped at the destination.
	sub	relocation_offset, r6, lr
	// Clean the copy and the room of its zero-initialised data and stack.
	add	r0, lr, relocation_offset
	add	r1, sp, relocation_offset
	bl	clean_caches_range
	adr	r0, .Lreentry
	add	pc, r0, relocation_offset

	// The UEFI hand-over joins here, with sp at the top of core_stack.
	.global	placement_done_point
	.hidden	placement_done_point
placement_done_point:
.Lplacement_done:
	// global_offset_table fix-up, once: add the load offset to each word.
	// The image is linked at 0, so the load offset is the running address
	// of the image base.
	running_address r0, r1, .Lpool_image_base
	cmp	r0, #0
	beq	.Lclear_zero_initialised_data
	running_address r1, r2, .Lpool_global_offset_table
	running_address r2, r3, .Lpool_global_offset_table_end
.Lfix_up_word:
	ldr	r3, [r1]
	add	r3, r3, r0
	str	r3, [r1], #4
	cmp	r1, r2
	blo	.Lfix_up_word

.Lclear_zero_initialised_data:
	// 16 bytes a step, the first before any comparison: the clear runs on
	// into the bottom of core_stack up to the next 16-byte boundary.
	running_address r0, r1, .Lpool_zero_initialised_start
	running_address r1, r2, .Lpool_zero_initialised_end
	mov	r2, #0
	mov	r3, #0
	mov	r5, #0
	mov	r9, #0
.Lclear_step:
	stmia	r0!, {r2, r3, r5, r9}
	cmp	r0, r1
	blo	.Lclear_step

	tst	kernel_run_address, #CACHES_PENDING
	bicne	kernel_run_address, kernel_run_address, #CACHES_PENDING
	blne	enable_caches

	// decompress_payload(run address, heap start = top of core_stack,
	// heap end, machine type). The heap grows up from where the stack
	// grows down; sp is still at the top of core_stack, as both ways here
	// left it.
	mov	r1, sp
	mov	r0, kernel_run_address
	add	r2, r1, #DECOMPRESSOR_HEAP_SIZE
	mov	r3, machine_type
	bl	decompress_payload

	running_address r0, r1, .Lpool_unpacked_size_trailer
	read_unpacked_size r2, r0, r1
	mov	r0, kernel_run_address
	add	r1, r0, r2
	bl	clean_caches_range
	// The rest runs with the MMU and data cache off, from the stretch that
	// the EFI entry cleans.
	b	caches_off_and_hand_over

	.balign	4
.Lpool_image_base:			.word	image_base - .
.Lpool_core_stack_top:			.word	core_stack_top - .
.Lpool_data_end:			.word	data_end - .
.Lpool_unpacked_size_trailer:		.word	unpacked_size_trailer - .
.Lpool_global_offset_table:		.word	global_offset_table - .
.Lpool_global_offset_table_end:		.word	global_offset_table_end - .
.Lpool_zero_initialised_start:		.word	zero_initialised_start - .
.Lpool_zero_initialised_end:		.word	zero_initialised_end - .
.Lpool_cache_deferral_limit:		.word	cache_deferral_limit - .
.Lpool_hyp_stub_exception_table:	.word	hyp_stub_exception_table - .
endfunc boot_entry
