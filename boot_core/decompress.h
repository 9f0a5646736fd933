// The decompression driver, its bump heap and the XZ glue.
//
// decompress_payload is called once per boot by the start-up flow, after the
// global_offset_table fix-up and the clear of the zero-initialised data; it
// unpacks the whole payload to the output address or ends in fatal_error.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
void decompress_payload(uintptr_t output, uintptr_t heap_start, uintptr_t heap_end, uint32_t machine_type);

// Blocks are cut upwards at multiples of 4 and never reused; the whole heap
// comes back when the last live block is released. A negative size, or a
// block that would not end strictly below heap_end, gives null.
void *heap_alloc(int32_t size);
void heap_free(void *block);

// Runs the XZ decoder once over [input, input + size): the XZ stream and the
// four bytes of unpacked_size_trailer behind it, whose value bounds the
// output. Returns 0, or reports through error_hook and returns -1.
int decompress_xz_buffer(const uint8_t *input, uint32_t size, uint8_t *output,
                         void (*error_hook)(const char *message));
}
