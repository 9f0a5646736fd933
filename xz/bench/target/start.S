@ Entry, system calls and data areas of the target decoder program: a
@ static ARM user program for qemu-arm, without a C library. A stream given at
@ build time (XZ_STREAM_FILE) is embedded; without one the program reads
@ its cases from standard input into an input area of INPUT_AREA_SIZE
@ bytes. The areas are zero-initialised data, mapped without a file behind
@ them.
        .syntax unified
        .arm

        .section .text._start, "ax", %progbits
        .global _start
        .type _start, %function
_start:
        bl      target_main
        @ exit_group(status)
        mov     r7, #248
        swi     #0
        b       .

@ read(fd, buffer, length) and write(fd, buffer, length): the byte count
@ or a negative error.
        .section .text.sys_read, "ax", %progbits
        .global sys_read
        .type sys_read, %function
sys_read:
        push    {r7, lr}
        mov     r7, #3
        swi     #0
        pop     {r7, pc}

        .section .text.sys_write, "ax", %progbits
        .global sys_write
        .type sys_write, %function
sys_write:
        push    {r7, lr}
        mov     r7, #4
        swi     #0
        pop     {r7, pc}

        .section .rodata.stream, "a", %progbits
        .global stream_start
        .global stream_size
        .balign 4
stream_size:
        .word   stream_end - stream_start
stream_start:
#ifdef XZ_STREAM_FILE
        .incbin XZ_STREAM_FILE
#endif
stream_end:

#ifndef INPUT_AREA_SIZE
#define INPUT_AREA_SIZE 0
#endif
        .section .bss.areas, "aw", %nobits
        .global input_area
        .global input_area_end
        .global output_area
        .global output_area_end
        .balign 8
input_area:
        .space INPUT_AREA_SIZE
input_area_end:
        .balign 8
output_area:
        .space OUTPUT_AREA_SIZE
output_area_end:
