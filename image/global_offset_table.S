// global_offset_table: the first 10 words of the initialised data and the
// only absolute words in the image. Each holds an image offset at link time;
// the start-up flow adds the load offset to each once, at
// placement_done_point. The decompressor side (boot_core/global_offset_table.h)
// reaches its data through these words, in this order.
	.section .data.global_offset_table, "aw", %progbits
	.balign	4
	.global	global_offset_table
	.hidden	global_offset_table
	.global	global_offset_table_end
	.hidden	global_offset_table_end
global_offset_table:
	.word	unpacked_size_trailer_end	// end of the decompressor's input
	.word	heap_next
	.word	payload_start
	.word	heap_live_count
	.word	xz_crc32_table
	.word	heap_end
	.word	fatal_error
	.word	recorded_output_address
	.word	recorded_machine_type
	.word	heap_start
global_offset_table_end:
	.size	global_offset_table, . - global_offset_table
