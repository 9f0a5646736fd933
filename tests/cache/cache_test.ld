/* The cache test program: linked at 0, run wherever QEMU loads it. */
ENTRY(_start)
SECTIONS
{
	. = 0;
	.text : {
		*(.text.start)
		*(.text.cache_enable)
		*(.text.cache_dispatch)
		*(.text .text.*)
		*(.rodata .rodata.*)
	}
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.*) *(COMMON) }
	__test_image_end = .;
	/DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
