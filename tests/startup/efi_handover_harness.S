// Stands in for the EFI stub's last step: given to QEMU as -kernel on virt,
// it calls entry_from_efi_stub of the image that QEMU's generic loader put
// at IMAGE_ADDRESS, with r0 = the kernel run address, r1 = QEMU's device
// tree (as the hand-over tree) and r2 = its size, in the mode QEMU started
// it in (Supervisor, or HYP with virtualization=on) and with the MMU and
// caches off or, with -DMMU_ON, switched on over a flat mapping as firmware
// leaves them.
//
// The entry's image offset is the word in entry_offset.bin (made from the
// image's ELF file at build time).
	.syntax	unified
	.arch	armv7-a
	.arch_extension virt
	.arm
	.text

#define IMAGE_ADDRESS		0x41000000
#define KERNEL_RUN_ADDRESS	0x40208000
// Translation tables below the kernel, clear of the boot core's own.
#define SHORT_TABLE		0x40000000
#define LONG_TABLE		0x40000000

	.global	_start
_start:
	mov	r8, r2				// QEMU's device tree
	ldr	r9, [r8, #4]			// its totalsize, big-endian
	rev	r9, r9

#ifdef MMU_ON
	mrs	r0, cpsr
	and	r0, r0, #0x1F
	cmp	r0, #0x1A
	beq	.Lhyp_mmu_on

	// Supervisor mode: 4096 one-megabyte sections, flat; below 1 GB
	// (devices) uncached, RAM write-back cacheable.
	ldr	r0, =SHORT_TABLE
	ldr	r4, =0xC02			// AP = 11, section
	ldr	r5, =0xC0E			// AP = 11, C, B, section
	mov	r1, #0
.Lsection:
	lsl	r2, r1, #20
	cmp	r1, #0x400
	orrlo	r2, r2, r4
	orrhs	r2, r2, r5
	str	r2, [r0, r1, lsl #2]
	add	r1, r1, #1
	cmp	r1, #4096
	blo	.Lsection
	mov	r1, #0
	mcr	p15, 0, r1, c2, c0, 2		// TTBCR = 0
	mcr	p15, 0, r0, c2, c0, 0		// TTBR0
	mvn	r1, #0
	mcr	p15, 0, r1, c3, c0, 0		// DACR: every domain manager
	mov	r1, #0
	mcr	p15, 0, r1, c8, c7, 0		// invalidate TLBs
	dsb
	mrc	p15, 0, r1, c1, c0, 0
	orr	r1, r1, #0x5			// M, C
	orr	r1, r1, #0x1000			// I
	mcr	p15, 0, r1, c1, c0, 0
	isb
	b	.Lhand_over

.Lhyp_mmu_on:
	// HYP mode: long descriptors, four 1 GB blocks, flat; the first
	// (devices) with attribute 1 (device), the others attribute 0
	// (write-back).
	ldr	r0, =LONG_TABLE
	mov	r1, #0
.Lblock:
	lsl	r2, r1, #30
	orr	r2, r2, #0x400			// AF
	orr	r2, r2, #0x300			// inner shareable
	orr	r2, r2, #0x40			// AP[1], as HYP mode requires
	orr	r2, r2, #0x1			// block
	cmp	r1, #0
	orreq	r2, r2, #0x4			// AttrIndx 1
	mov	r3, #0
	add	r12, r0, r1, lsl #3
	strd	r2, r3, [r12]
	add	r1, r1, #1
	cmp	r1, #4
	blo	.Lblock
	ldr	r1, =0x000004FF			// attribute 0: normal write-back, 1: device
	mcr	p15, 4, r1, c10, c2, 0		// HMAIR0
	ldr	r1, =0x80003500			// HTCR: T0SZ 0, write-back walks, inner shareable
	mcr	p15, 4, r1, c2, c0, 2
	mov	r1, #0
	mcrr	p15, 4, r0, r1, c2		// HTTBR
	mcr	p15, 4, r1, c8, c7, 0		// invalidate HYP TLBs
	dsb
	isb
	mrc	p15, 4, r1, c1, c0, 0
	orr	r1, r1, #0x5			// M, C
	orr	r1, r1, #0x1000			// I
	mcr	p15, 4, r1, c1, c0, 0
	isb
#endif

.Lhand_over:
	ldr	r0, =KERNEL_RUN_ADDRESS
	mov	r1, r8
	mov	r2, r9
	ldr	r3, =IMAGE_ADDRESS
	ldr	r12, .Lentry_offset
	add	r3, r3, r12
	mov	pc, r3

	.ltorg
	.balign	4
.Lentry_offset:
	.incbin	"entry_offset.bin"
