/*
 * The boot image, linked at address 0 and run wherever it is loaded, so
 * that an image offset, a PE/COFF relative virtual address and a link
 * address are the same number.
 *
 * Regions, in order: boot_header with the PE/COFF header (0x1000 bytes),
 * code (ARM state) from 0x1000, read-only data with extension_table first,
 * the payload and unpacked_size_trailer with no alignment, zero fill to a
 * 4 KB boundary, the initialised data with global_offset_table first (its
 * end is the end of the file), the zero-initialised data (the decompressor's
 * variables only), core_stack and decompressor_heap.
 *
 * The headers and extension_table are written here, so that every value
 * that depends on a size comes from the link itself and the image holds no
 * absolute word outside global_offset_table.
 *
 * Set by the image builder: kernel_bss_size (--defsym), and the payload as
 * the binary input file payload.bin (the XZ stream followed by the four
 * bytes of unpacked_size_trailer).
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_entry)

KERNEL_OFFSET_IN_RAM = 0x8000;
DECOMPRESSOR_HEAP_SIZE = 0x10000;
CORE_STACK_SIZE = 0x1000;
SECTION_ALIGNMENT = 0x1000;
FILE_ALIGNMENT = 0x200;
CODE_START = 0x1000;
UNPACKED_SIZE_TRAILER_SIZE = 4;
RELOCATION_ROOM = 0x900;

SECTIONS
{
	.head 0 : {
		image_base = .;
		boot_header = .;
		/* "MZ" in the first two bytes; as an instruction an exclusive-or
		 * of 0x4D000 into r5, undone by the same word again. */
		LONG(0xE2255A4D)
		LONG(0xE2255A4D)
		/* Six no-ops (mov r0, r0). */
		LONG(0xE1A00000) LONG(0xE1A00000) LONG(0xE1A00000)
		LONG(0xE1A00000) LONG(0xE1A00000) LONG(0xE1A00000)
		/* b boot_entry, relative to itself: 0x20 + 8 + 0x3F6 * 4 = 0x1000. */
		LONG(0xEA000000 | ((CODE_START - 0x20 - 8) >> 2))
		LONG(0x016F2818)		/* IMAGE_MAGIC */
		LONG(0)				/* start address */
		LONG(data_end)			/* end address = file size */
		LONG(0x04030201)		/* ENDIAN_MARKER */
		LONG(0x45454545)		/* EXTENSION_TABLE_MARKER */
		LONG(extension_table)
		LONG(pe_header)			/* e_lfanew */

		pe_header = .;
		LONG(0x00004550)		/* "PE\0\0" */
		SHORT(0x01C2)			/* Machine: 32-bit ARM */
		SHORT(2)			/* NumberOfSections */
		LONG(0)				/* TimeDateStamp */
		LONG(0)				/* PointerToSymbolTable */
		LONG(0)				/* NumberOfSymbols */
		SHORT(pe_section_table - pe_optional_header) /* SizeOfOptionalHeader */
		SHORT(0x0306)			/* executable, line numbers and debug stripped, 32-bit */

		pe_optional_header = .;
		SHORT(0x010B)			/* PE32 */
		BYTE(2) BYTE(0x14)		/* linker version */
		LONG(text_virtual_size)		/* SizeOfCode */
		LONG(data_virtual_size)		/* SizeOfInitializedData */
		LONG(0)				/* SizeOfUninitializedData */
		LONG(uefi_image_entry)		/* AddressOfEntryPoint */
		LONG(CODE_START)		/* BaseOfCode */
		LONG(data_start)		/* BaseOfData */
		LONG(0)				/* ImageBase */
		LONG(SECTION_ALIGNMENT)
		LONG(FILE_ALIGNMENT)
		SHORT(0) SHORT(0)		/* operating system version */
		SHORT(1) SHORT(0)		/* image version */
		SHORT(0) SHORT(0)		/* subsystem version */
		LONG(0)				/* Win32VersionValue */
		LONG(data_start + data_virtual_size) /* SizeOfImage */
		LONG(CODE_START)		/* SizeOfHeaders */
		LONG(0)				/* CheckSum */
		SHORT(10)			/* Subsystem: EFI application */
		SHORT(0)			/* DllCharacteristics */
		LONG(0) LONG(0) LONG(0) LONG(0)	/* stack and heap reserve and commit */
		LONG(0)				/* LoaderFlags */
		LONG(6)				/* NumberOfRvaAndSizes */
		/* Export, import, resource, exception, certificate and base
		 * relocation directories: none. */
		LONG(0) LONG(0) LONG(0) LONG(0) LONG(0) LONG(0)
		LONG(0) LONG(0) LONG(0) LONG(0) LONG(0) LONG(0)

		pe_section_table = .;
		/* ".text": code, read-only data and payload. */
		LONG(0x7865742E) LONG(0x00000074)
		LONG(text_virtual_size)		/* VirtualSize */
		LONG(CODE_START)		/* VirtualAddress */
		LONG(text_virtual_size)		/* SizeOfRawData */
		LONG(CODE_START)		/* PointerToRawData */
		LONG(0) LONG(0) SHORT(0) SHORT(0) /* relocations, line numbers */
		LONG(0x60000020)		/* code, execute, read */
		/* ".data": initialised data in the file; zero-initialised data,
		 * core_stack and decompressor_heap in memory. */
		LONG(0x7461642E) LONG(0x00000061)
		LONG(data_virtual_size)		/* VirtualSize */
		LONG(data_start)		/* VirtualAddress */
		LONG(data_raw_size)		/* SizeOfRawData */
		LONG(data_start)		/* PointerToRawData */
		LONG(0) LONG(0) SHORT(0) SHORT(0) /* relocations, line numbers */
		LONG(0xC0000040)		/* initialised data, read, write */

		LONG(0xE320F000) LONG(0xE320F000) /* two no-ops */
		. = CODE_START;
	} =0

	/* Code order: the start-up flow first, then the cache layer (the
	 * enabling routines, then the dispatcher's file, the table and the
	 * disabling and cleaning routines), then the hand-over, which closes
	 * the stretch that the EFI entry cleans; then everything else. Gaps
	 * are filled with no-ops (0xE320F000, bytes 00 F0 20 E3). */
	.text CODE_START : {
		code_start = .;
		KEEP(*(.text.boot_entry))
		KEEP(*(.text.cache_enable))
		KEEP(*cache_dispatch.S.o(.text.cache_dispatch))
		KEEP(*(.text.cache_dispatch))
		cache_layer_end = .;
		KEEP(*(.text.handover))
		KEEP(*(.text.hyp_stub))
		*(.text .text.*)
		code_end = .;
	} =0x00F020E3

	.rodata : ALIGN(4) {
		rodata_start = .;
		extension_table = .;
		LONG(6)				/* entry length in words */
		LONG(0x58515644)		/* tag "DVQX" */
		LONG(unpacked_size_trailer)
		LONG(kernel_bss_size)		/* the kernel's zero-initialised data */
		LONG(KERNEL_OFFSET_IN_RAM)
		LONG(DECOMPRESSOR_HEAP_SIZE)
		LONG(0)				/* end of the table */
		*(.rodata .rodata.*)
		rodata_end = .;
	}

	/* Directly after the last byte of the read-only data. */
	.payload rodata_end : SUBALIGN(1) {
		payload_start = .;
		KEEP(payload.bin(.data))
		unpacked_size_trailer_end = .;
	}
	unpacked_size_trailer = unpacked_size_trailer_end - UNPACKED_SIZE_TRAILER_SIZE;

	.data ALIGN(SECTION_ALIGNMENT) : {
		data_start = .;
		KEEP(*(.data.global_offset_table))
		*(.data .data.*)
		. = ALIGN(FILE_ALIGNMENT);
		data_end = .;
	} =0

	.bss (NOLOAD) : {
		zero_initialised_start = .;
		KEEP(*(.bss.decompressor_variables))
		*(.bss .bss.* COMMON)
		zero_initialised_end = .;
	}

	core_stack = zero_initialised_end;
	core_stack_top = core_stack + CORE_STACK_SIZE;
	decompressor_heap = core_stack_top;
	decompressor_heap_end = decompressor_heap + DECOMPRESSOR_HEAP_SIZE;

	/* Upper bound of the cache deferral window: the running end of the
	 * zero-initialised data + 16 KB + 1 MB - 8 bytes. */
	cache_deferral_limit = zero_initialised_end + 0x4000 + 0x100000 - 8;

	text_virtual_size = data_start - CODE_START;
	data_raw_size = data_end - data_start;
	/* The ".data" section's memory size reaches over decompressor_heap, so
	 * that under UEFI the firmware's allocation of SizeOfImage bytes holds
	 * the heap too. */
	data_virtual_size = ALIGN(decompressor_heap_end - data_start, FILE_ALIGNMENT);

	.got : { *(.got .got.plt) }

	/* Nothing unwinds: the exception index tables are not wanted. */
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.note*) *(.comment) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}

ASSERT(boot_entry == CODE_START, "boot_entry must be the first code, at 0x1000")
ASSERT(startup_kernel_offset_in_ram == KERNEL_OFFSET_IN_RAM &&
       startup_decompressor_heap_size == DECOMPRESSOR_HEAP_SIZE &&
       startup_relocation_room == RELOCATION_ROOM,
       "the start-up flow and the layout must agree on the kernel offset, heap size and relocation room")
ASSERT(SIZEOF(.got) == 0, "the image must not use a linker-made global offset table")
ASSERT(zero_initialised_end - zero_initialised_start == 1048,
       "the zero-initialised data must hold the decompressor's variables only")
ASSERT((handover_hyp_exception_table & 31) == 0, "handover_hyp_exception_table must be 32-byte aligned")
ASSERT((hyp_stub_exception_table & 31) == 0, "hyp_stub_exception_table must be 32-byte aligned")
ASSERT(global_offset_table == data_start, "global_offset_table must open the initialised data")
ASSERT(global_offset_table_end - global_offset_table == 40, "global_offset_table must have 10 words")
/* The self-copy may land as low as placement_done_point + 0x801 in the
 * running image (RELOCATION_ROOM above a kernel end past that point, rounded
 * down to 256), and the running image still calls clean_caches_range after
 * the copy: the cache layer must end below that. */
ASSERT(cache_layer_end <= placement_done_point + RELOCATION_ROOM - 0xFF,
       "the cache layer reaches too far past placement_done_point for the relocation room")
ASSERT(processor_cache_dispatch < handover_hyp_exception_table && handover_hyp_exception_table < entry_from_efi_stub_end,
       "the cache dispatcher must precede the hand-over section")
