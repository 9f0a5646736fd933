/* The placement shim: one position-independent block, entry first. */
ENTRY(shim_base)
SECTIONS
{
	. = 0;
	.text : { KEEP(*(.text.shim)) }
	/DISCARD/ : { *(.ARM.exidx* .ARM.attributes .comment) }
}
