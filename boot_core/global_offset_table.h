// The decompressor side's view of global_offset_table: the 10 words at the
// start of the initialised data that the start-up flow relocates once, at
// placement_done_point. Only decompress_payload, the heap and the XZ glue
// reach data through it; everything that runs before the fix-up reaches
// data relative to the program counter instead.
//
// The word order is part of the image layout (image/global_offset_table.S).
#pragma once

#include <stdint.h>

extern "C" uintptr_t global_offset_table[10];

namespace got {

enum class word : unsigned {
    payload_input_end = 0,   // end of unpacked_size_trailer
    heap_next = 1,
    payload_start = 2,
    heap_live_count = 3,
    xz_crc32_table = 4,
    heap_end = 5,
    fatal_error = 6,
    recorded_output = 7,
    recorded_machine_type = 8,
    heap_start = 9,
};

template <typename T>
inline T *pointer(word w)
{
    return reinterpret_cast<T *>(global_offset_table[static_cast<unsigned>(w)]);
}

inline const uint8_t *payload_start() { return pointer<const uint8_t>(word::payload_start); }
inline const uint8_t *payload_input_end() { return pointer<const uint8_t>(word::payload_input_end); }
inline uintptr_t &heap_start() { return *pointer<uintptr_t>(word::heap_start); }
inline uintptr_t &heap_end() { return *pointer<uintptr_t>(word::heap_end); }
inline uintptr_t &heap_next() { return *pointer<uintptr_t>(word::heap_next); }
inline int32_t &heap_live_count() { return *pointer<int32_t>(word::heap_live_count); }
inline uint32_t *xz_crc32_table() { return pointer<uint32_t>(word::xz_crc32_table); }
inline uintptr_t &recorded_output() { return *pointer<uintptr_t>(word::recorded_output); }
inline uintptr_t &recorded_machine_type() { return *pointer<uintptr_t>(word::recorded_machine_type); }

using error_hook = void (*)(const char *message);
inline error_hook fatal_error_entry() { return reinterpret_cast<error_hook>(global_offset_table[static_cast<unsigned>(word::fatal_error)]); }

} // namespace got
