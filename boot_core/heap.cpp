// The decompressor's bump heap. Its three words (heap_start, heap_end,
// heap_next) and the live-block count sit in the zero-initialised data and
// are reached through global_offset_table, so they are 0 until
// decompress_payload sets the bounds.
#include "boot_core/decompress.h"
#include "boot_core/global_offset_table.h"

namespace {
constexpr uintptr_t block_alignment = 4;
}

extern "C" void *heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    uintptr_t &next = got::heap_next();
    const uintptr_t p = next != 0 ? next : got::heap_start();
    // A block that would run past the top of the address space is refused
    // like one that runs past heap_end; the bump pointer then stays at the
    // top, so that every later request is refused too.
    constexpr uintptr_t top = ~uintptr_t(0);
    const bool wraps = p > top - (block_alignment - 1);
    const uintptr_t block = (p + block_alignment - 1) & ~(block_alignment - 1);
    if (wraps || static_cast<uintptr_t>(size) > top - block) {
        next = top;
        return nullptr;
    }
    // The bump pointer moves even when the request is refused below: after
    // one refusal every request fails until the heap comes back whole.
    next = block + static_cast<uintptr_t>(size);
    const uintptr_t end = got::heap_end();
    if (end != 0 && next >= end)
        return nullptr;
    got::heap_live_count() += 1;
    return reinterpret_cast<void *>(block);
}

extern "C" void heap_free(void *)
{
    int32_t &live = got::heap_live_count();
    live -= 1;
    if (live == 0)
        got::heap_next() = got::heap_start();
}
