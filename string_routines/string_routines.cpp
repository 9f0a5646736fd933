// The string and memory routines of string_routines.h for the image, plus
// the memory helpers of the ARM run-time ABI that the compiler calls for
// structure copies and clears (__aeabi_memcpy and friends).
//
// Everything here runs before the image has fixed anything up, so the file
// holds no data at all: only code, reached relative to the program counter.
// The copy loops move words when both pointers allow it, because the XZ
// decoder and the EFI stub copy through memcpy and memmove.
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

inline void copy_forward(unsigned char *d, const unsigned char *s, size_t len)
{
    if (both_word_aligned(d, s)) {
        for (; len >= word_size; len -= word_size, d += word_size, s += word_size)
            *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
    }
    for (; len != 0; --len)
        *d++ = *s++;
}

inline void copy_backward(unsigned char *d, const unsigned char *s, size_t len)
{
    d += len;
    s += len;
    if (both_word_aligned(d, s)) {
        for (; len >= word_size; len -= word_size) {
            d -= word_size;
            s -= word_size;
            *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
        }
    }
    for (; len != 0; --len)
        *--d = *--s;
}

// For the routines off the decoder's path, where size counts more than
// speed (the helpers below only pass on, and must not take a copy of the
// routine they call).
#define BUILT_FOR_SIZE __attribute__((minsize))

inline void fill(unsigned char *d, unsigned char value, size_t len)
{
    for (; len != 0 && (reinterpret_cast<uintptr_t>(d) & (word_size - 1)) != 0; --len)
        *d++ = value;
    const word pattern = value * 0x01010101u;
    for (; len >= word_size; len -= word_size, d += word_size)
        *reinterpret_cast<word *>(d) = pattern;
    for (; len != 0; --len)
        *d++ = value;
}

} // namespace

extern "C" {

size_t strlen(const char *s)
{
    const char *p = s;
    while (*p != '\0')
        ++p;
    return static_cast<size_t>(p - s);
}

size_t strnlen(const char *s, size_t max_len)
{
    size_t n = 0;
    while (n < max_len && s[n] != '\0')
        ++n;
    return n;
}

void *memset(void *dst, int value, size_t len)
{
    fill(static_cast<unsigned char *>(dst), static_cast<unsigned char>(value), len);
    return dst;
}

void *memcpy(void *dst, const void *src, size_t len)
{
    copy_forward(static_cast<unsigned char *>(dst), static_cast<const unsigned char *>(src), len);
    return dst;
}

void *memmove(void *dst, const void *src, size_t len)
{
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    // A forward copy is safe unless the destination starts inside the source.
    if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= len)
        copy_forward(d, s, len);
    else
        copy_backward(d, s, len);
    return dst;
}

int memcmp(const void *a, const void *b, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(a);
    const auto *q = static_cast<const unsigned char *>(b);
    for (; len != 0; --len, ++p, ++q) {
        if (*p != *q)
            return *p < *q ? -1 : 1;
    }
    return 0;
}

void *memchr(const void *s, int c, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(s);
    const auto wanted = static_cast<unsigned char>(c);
    for (; len != 0; --len, ++p) {
        if (*p == wanted)
            return const_cast<unsigned char *>(p);
    }
    return nullptr;
}

int strcmp(const char *a, const char *b)
{
    const auto *p = reinterpret_cast<const unsigned char *>(a);
    const auto *q = reinterpret_cast<const unsigned char *>(b);
    while (*p != '\0' && *p == *q) {
        ++p;
        ++q;
    }
    return *p == *q ? 0 : (*p < *q ? -1 : 1);
}

int strncmp(const char *a, const char *b, size_t len)
{
    const auto *p = reinterpret_cast<const unsigned char *>(a);
    const auto *q = reinterpret_cast<const unsigned char *>(b);
    for (; len != 0; --len, ++p, ++q) {
        if (*p != *q)
            return *p < *q ? -1 : 1;
        if (*p == '\0')
            break;
    }
    return 0;
}

char *strchr(const char *s, int c)
{
    const auto wanted = static_cast<char>(c);
    for (;; ++s) {
        if (*s == wanted)
            return const_cast<char *>(s);
        if (*s == '\0')
            return nullptr;
    }
}

char *strrchr(const char *s, int c)
{
    const auto wanted = static_cast<char>(c);
    const char *last = nullptr;
    for (;; ++s) {
        if (*s == wanted)
            last = s;
        if (*s == '\0')
            return const_cast<char *>(last);
    }
}

BUILT_FOR_SIZE char *strstr(const char *haystack, const char *needle)
{
    const size_t needle_len = strlen(needle);
    for (; *haystack != '\0' || needle_len == 0; ++haystack) {
        if (strncmp(haystack, needle, needle_len) == 0)
            return const_cast<char *>(haystack);
    }
    return nullptr;
}

// The run-time ABI's memory helpers: the compiler's calls for aggregate
// copies and clears. Note the argument order of __aeabi_memset
// (destination, length, value), unlike memset.
BUILT_FOR_SIZE void __aeabi_memcpy(void *dst, const void *src, size_t len) { memcpy(dst, src, len); }
BUILT_FOR_SIZE void __aeabi_memcpy4(void *dst, const void *src, size_t len) { memcpy(dst, src, len); }
BUILT_FOR_SIZE void __aeabi_memcpy8(void *dst, const void *src, size_t len) { memcpy(dst, src, len); }
BUILT_FOR_SIZE void __aeabi_memmove(void *dst, const void *src, size_t len) { memmove(dst, src, len); }
BUILT_FOR_SIZE void __aeabi_memmove4(void *dst, const void *src, size_t len) { memmove(dst, src, len); }
BUILT_FOR_SIZE void __aeabi_memmove8(void *dst, const void *src, size_t len) { memmove(dst, src, len); }
BUILT_FOR_SIZE void __aeabi_memset(void *dst, size_t len, int value) { memset(dst, value, len); }
BUILT_FOR_SIZE void __aeabi_memset4(void *dst, size_t len, int value) { memset(dst, value, len); }
BUILT_FOR_SIZE void __aeabi_memset8(void *dst, size_t len, int value) { memset(dst, value, len); }
BUILT_FOR_SIZE void __aeabi_memclr(void *dst, size_t len) { memset(dst, 0, len); }
BUILT_FOR_SIZE void __aeabi_memclr4(void *dst, size_t len) { memset(dst, 0, len); }
BUILT_FOR_SIZE void __aeabi_memclr8(void *dst, size_t len) { memset(dst, 0, len); }

} // extern "C"
