// The hand-over to the kernel (handover_hyp_exception_table, jump_to_kernel,
// hyp_mmu_off_and_jump) and the entry from the EFI stub.
//
// This whole section runs after the MMU is switched off, so the EFI entry
// cleans it from the data cache together with the cache layer's dispatcher
// and disabling routines that precede it: one contiguous stretch from
// processor_cache_dispatch to entry_from_efi_stub_end.
#include "boot_core/asm_macros.h"
#include "boot_core/boot_state.h"
#include "boot_core/cp15_ops.h"
#include "boot_core/startup_macros.h"

	.section .text.handover, "ax", %progbits

// HYP vectors for the final transfer only: an HVC from Supervisor mode
// (Hyp Trap) enters the kernel; an HVC in HYP mode (Hypervisor Call) first
// switches the HYP MMU and data cache off. Every other vector spins.
	align_with_nops 5
func handover_hyp_exception_table, 5
	b	.				// not used
	b	.				// Undefined Instruction
	b	hyp_mmu_off_and_jump		// Hypervisor Call
	b	.				// Prefetch Abort
	b	.				// Data Abort
	b	jump_to_kernel			// Hyp Trap
	b	.				// IRQ
	b	.				// FIQ
endfunc handover_hyp_exception_table

// Enters the kernel at kernel_run_address in ARM state with r0 = 0,
// r1 = machine_type, r2 = boot_data_pointer. Never returns.
func jump_to_kernel
	mov	r0, #0
	mov	r1, machine_type
	mov	r2, boot_data_pointer
	mov	pc, kernel_run_address
endfunc jump_to_kernel

// In HYP mode: HYP MMU and data cache off, then jump_to_kernel. Destroys r0.
func hyp_mmu_off_and_jump
	read_hsctlr r0
	bic	r0, r0, #(HSCTLR_M | HSCTLR_C)
	write_hsctlr r0
	hyp_only isb
	b	jump_to_kernel
endfunc hyp_mmu_off_and_jump

// The last steps of both start paths: data cache and MMU off, then into the
// kernel, in HYP mode when the entry mode was HYP. It lies in this section
// because it runs after the MMU is switched off. Never returns.
//
// From Supervisor mode the HYP stub moves the vector base to the hand-over
// table and returns, and the HVC below enters the kernel through its Hyp
// Trap entry. Already in HYP mode (UEFI with the HYP MMU on), the call's own
// HVC enters hyp_mmu_off_and_jump and does not return.
func caches_off_and_hand_over
	bl	disable_caches
	mrs	r0, spsr			// entry_mode
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	jump_to_kernel
	adr	r0, handover_hyp_exception_table
	bl	hyp_call_set_vector_base
	hyp_only hvc #0
.Lhalt:
	b	.Lhalt
endfunc caches_off_and_hand_over

// entry_from_efi_stub(r0 = kernel run address, r1 = hand-over tree,
// r2 = its size in bytes): called once by the EFI stub after the exit from
// boot services, in the firmware's mode with its MMU and caches. Adapts the
// processor state and joins boot_entry at placement_done_point. Never
// returns. The tree size waits in r6 (relocation_offset), which the cache
// layer keeps and which this path, never relocating, does not otherwise use.
func entry_from_efi_stub
	mov	kernel_run_address, r0
	mov	boot_data_pointer, r1
	mov	relocation_offset, r2
	// In HYP mode the coprocessor-15 barriers of the cleaning routine are
	// enabled by HSCTLR, not by the SCTLR bit that the routine sets; with
	// the bit clear the first barrier would be undefined while the vector
	// base is still the firmware's.
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	.Lclean_stretch
	read_hsctlr r0
	orr	r0, r0, #HSCTLR_CP15BEN
	write_hsctlr r0
	hyp_only isb
.Lclean_stretch:
	running_address r0, r1, .Lpool_processor_cache_dispatch
	adr	r1, entry_from_efi_stub_end
	bl	clean_caches_range

	mrs	r0, cpsr
	msr	spsr_cxsf, r0			// entry_mode
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	.Lother_mode

	read_hsctlr r0
	tst	r0, #HSCTLR_M
	beq	.Lhyp_mmu_off
	// HYP with its MMU on: stay in HYP mode under the firmware's mapping;
	// exceptions into HYP are to be taken in ARM state at the hand-over
	// table.
	bic	r0, r0, #HSCTLR_TE
	write_hsctlr r0
	adr	r0, handover_hyp_exception_table
	write_hvbar r0
	hyp_only isb
	b	.Lclean_tree

.Lhyp_mmu_off:
	// HYP with its MMU off: the stub, then Supervisor mode as after a boot
	// loader's start in HYP mode, with HYP recorded as the entry mode.
	bl	hyp_stub_setup			// keeps r4, r6, r8
	drop_from_hyp_to_supervisor r0, .Lefi_in_supervisor
.Lefi_in_supervisor:
	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0			// entry_mode
	orr	kernel_run_address, kernel_run_address, #CACHES_PENDING
	b	.Lclean_tree

.Lother_mode:
	read_sctlr r0
	tst	r0, #SCTLR_M
	orreq	kernel_run_address, kernel_run_address, #CACHES_PENDING

.Lclean_tree:
	mov	r0, boot_data_pointer
	add	r1, r0, relocation_offset
	bl	clean_caches_range

	running_address r0, r1, .Lpool_core_stack_top
	mov	sp, r0
	mvn	machine_type, #0
	b	placement_done_point

	.balign	4
.Lpool_processor_cache_dispatch:	.word	processor_cache_dispatch - .
.Lpool_core_stack_top:			.word	core_stack_top - .
	.global	entry_from_efi_stub_end
	.hidden	entry_from_efi_stub_end
entry_from_efi_stub_end:
endfunc entry_from_efi_stub
