/* The probe kernel: one block of code and read-only data, linked at 0 and
 * position independent; the entry code comes first. It has no writable data
 * in the file: its stack and CRC table live above its last byte. */
ENTRY(probe_base)
SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.probe_entry))
		*(.text .text.*)
		*(.rodata .rodata.*)
		. = ALIGN(4);
	}
	.data : { *(.data .data.* .got .got.*) }
	.bss : { *(.bss .bss.* COMMON) }
	/DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
ASSERT(SIZEOF(.data) == 0, "the probe must have no initialised writable data")
ASSERT(SIZEOF(.bss) == 0, "the probe must have no zero-initialised data in the link")
