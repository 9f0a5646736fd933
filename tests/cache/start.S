// Entry of the cache test program. QEMU's loader enters it at its first
// byte in Supervisor mode with the MMU off. The words after the first branch
// are the case's parameters, patched into a copy of the binary by the runner.
// With a run_at address the program first copies itself there and runs the
// copy (it is position independent), so the running code can be placed.

#include "boot_core/asm_macros.h"

#define STACK_ABOVE_BASE	0x20000

	.section .text.start, "ax", %progbits
	.arm
	.global	_start
_start:
	b	.Lstart
	.global	test_params
test_params:
	.word	0			// kernel_run_address (0: RAM megabyte + 0x8000)
	.word	0			// flags (bit 0: caches pending first)
	.word	0			// run_at (0: run where loaded)
	.word	0x43414348		// marker the runner looks for
.Lstart:
	adr	r0, _start
	ldr	r2, test_params + 8
	teq	r2, #0
	teqne	r2, r0
	beq	.Lrun
	ldr	r3, .Limage_size
	mov	r5, #0
.Lcopy:
	ldr	r12, [r0, r5]
	str	r12, [r2, r5]
	add	r5, r5, #4
	cmp	r5, r3
	blo	.Lcopy
	mov	pc, r2
.Lrun:
	add	sp, r0, #STACK_ABOVE_BASE
	adr	r1, test_params
	bl	cache_test_main
	// Semihosting exit, status 0; main reports failures in its output.
	mov	r0, #0x18
	ldr	r1, .Lexit_reason
	svc	0x123456
.Lhang:
	b	.Lhang
.Limage_size:
	.word	__test_image_end
.Lexit_reason:
	.word	0x20026

// semihost_write0(const char *text): writes a NUL-terminated string.
func semihost_write0
	mov	r1, r0
	mov	r0, #0x04
	svc	0x123456
	mov	pc, lr
endfunc semihost_write0
