// Assembler conventions shared by every assembly source of the boot core.
// Include from .S files only.
#pragma once

#ifdef __ASSEMBLER__

// Opens a routine in the current section: ARM state, alignment, function
// type and a global hidden symbol. Each source file opens its section
// itself (.section .text.<group>, "ax", %progbits), because the image's
// linker script orders the groups whose place matters (see image/).
.macro func name, align=2
	.arm
	.balign (1 << \align)
	.global \name
	.hidden \name
	.type \name, %function
\name:
.endm

// Closes a routine opened by func: records its size in the symbol table.
.macro endfunc name
	.size \name, . - \name
.endm

// Pads with ARM no-op instructions (0xE320F000) up to a 2^align boundary.
.macro align_with_nops align
	.balignl (1 << \align), 0xE320F000
.endm

#endif
