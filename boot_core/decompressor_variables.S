// The decompressor's variables: the whole of the image's zero-initialised
// data, in a fixed order (global_offset_table points at each of them). The
// start-up flow clears them before decompress_payload runs.
	.section .bss.decompressor_variables, "aw", %nobits
	.balign	4
	.irp	name, heap_end, heap_start, recorded_output_address, recorded_machine_type, xz_crc32_table, heap_live_count, heap_next
	.global	\name
	.hidden	\name
	.endr
heap_end:			.space	4
heap_start:			.space	4
recorded_output_address:	.space	4
recorded_machine_type:		.space	4
xz_crc32_table:			.space	1024
heap_live_count:		.space	4
heap_next:			.space	4
