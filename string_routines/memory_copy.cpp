// memcpy and memset for the image, with the run-time ABI's copy and clear
// helpers that the compiler calls for structure copies and clears
// (__aeabi_memcpy and friends). Apart from the other string routines
// because these are built for speed: the XZ decoder copies and fills its
// matches through them. The loops move words when the pointers allow it.
//
// Everything here runs before the image has fixed anything up, so the file
// holds no data at all: only code, reached relative to the program counter.
#include "string_routines/string_routines.h"

#include <stdint.h>

namespace {

// Words that may alias whatever the bytes hold.
typedef uint32_t __attribute__((may_alias)) word;
constexpr size_t word_size = sizeof(word);

inline bool both_word_aligned(const void *a, const void *b)
{
    return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & (word_size - 1)) == 0;
}

// The helpers below only pass on: they must not take a copy of the routine
// they call.
#define ONLY_PASSES_ON __attribute__((minsize))

} // namespace

extern "C" {

void *memset(void *dst, int value, size_t len)
{
    auto *d = static_cast<unsigned char *>(dst);
    const auto byte = static_cast<unsigned char>(value);
    for (; len != 0 && (reinterpret_cast<uintptr_t>(d) & (word_size - 1)) != 0; --len)
        *d++ = byte;
    const word pattern = byte * 0x01010101u;
    for (; len >= word_size; len -= word_size, d += word_size)
        *reinterpret_cast<word *>(d) = pattern;
    for (; len != 0; --len)
        *d++ = byte;
    return dst;
}

// Copies upwards, so memmove uses it whenever the destination does not
// start inside the source.
void *memcpy(void *dst, const void *src, size_t len)
{
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    if (both_word_aligned(d, s)) {
        for (; len >= word_size; len -= word_size, d += word_size, s += word_size)
            *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
    }
    for (; len != 0; --len)
        *d++ = *s++;
    return dst;
}

// Note the argument order of __aeabi_memset (destination, length, value),
// unlike memset.
ONLY_PASSES_ON void __aeabi_memcpy(void *dst, const void *src, size_t len) { memcpy(dst, src, len); }
ONLY_PASSES_ON void __aeabi_memcpy4(void *dst, const void *src, size_t len) { memcpy(dst, src, len); }
ONLY_PASSES_ON void __aeabi_memcpy8(void *dst, const void *src, size_t len) { memcpy(dst, src, len); }
ONLY_PASSES_ON void __aeabi_memset(void *dst, size_t len, int value) { memset(dst, value, len); }
ONLY_PASSES_ON void __aeabi_memset4(void *dst, size_t len, int value) { memset(dst, value, len); }
ONLY_PASSES_ON void __aeabi_memset8(void *dst, size_t len, int value) { memset(dst, value, len); }
ONLY_PASSES_ON void __aeabi_memclr(void *dst, size_t len) { memset(dst, 0, len); }
ONLY_PASSES_ON void __aeabi_memclr4(void *dst, size_t len) { memset(dst, 0, len); }
ONLY_PASSES_ON void __aeabi_memclr8(void *dst, size_t len) { memset(dst, 0, len); }

} // extern "C"
