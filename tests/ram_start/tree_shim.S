// Hands the boot image a device tree of the test's own choosing.
//
// QEMU's loader starts this shim as its kernel (at the virt board's RAM
// start + 0x10000) with r1 = the board's machine number, in the mode it
// starts kernels in (HYP mode with virtualization). The bench's generic
// loader devices have put the tree and the image at fixed distances above
// the shim; the shim enters the image with r1 unchanged and r2 = the tree.

#define TREE_DISTANCE	0x00EF0000	// the tree at RAM start + 0x00F00000
#define IMAGE_DISTANCE	0x00FF0000	// the image at RAM start + 0x01000000

	.section .text.tree_shim, "ax", %progbits
	.arm
	.global	_start
_start:
	adr	r3, _start
	add	r2, r3, #TREE_DISTANCE
	add	r3, r3, #IMAGE_DISTANCE
	mov	r0, #0
	mov	pc, r3
