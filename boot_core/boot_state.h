// The boot core's start-up state lives in registers from the entry to the
// kernel jump. Every routine that the start-up flow calls keeps these
// registers; the cache layer (enable_caches, disable_caches,
// clean_caches_range) also keeps relocation_offset and may destroy every
// other register but sp; hyp_stub_setup destroys only r0, r3 and r12 (it is
// called before r1 and r2 have been moved into their roles).
//
// Include from .S files only.
#pragma once

#ifdef __ASSEMBLER__

// Where the payload is unpacked and the kernel entered; bit 0 is the
// caches_pending flag while the caches are not switched on yet.
kernel_run_address	.req	r4
// Offset by which the image moved itself (destination - source block);
// needed across the clean of the relocated copy.
relocation_offset	.req	r6
// The boot loader's r1 (0xFFFFFFFF after the EFI stub's hand-over).
machine_type		.req	r7
// The boot loader's r2 (the hand-over tree after the EFI stub's hand-over).
boot_data_pointer	.req	r8

#define CACHES_PENDING	1

#endif
