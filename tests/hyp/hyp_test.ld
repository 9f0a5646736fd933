/* The HYP stub test program: one raw image, loaded by QEMU at the start of
   the virt board's RAM + 0x10000 and entered at its first byte. */
ENTRY(_start)

SECTIONS
{
  . = 0x40010000;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(4);
  __bss_start = .;
  .bss : { *(.bss .bss.* COMMON) }
  . = ALIGN(4);
  __bss_end = .;
  . = ALIGN(16);
  . += 0x2000;
  hyp_test_stack_top = .;
  /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
