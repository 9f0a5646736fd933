// The string routines of string_routines.h for the image, and memmove,
// with the run-time ABI's move helpers (__aeabi_memmove and friends). Built
// for size like the rest of the image; memcpy and memset, which the decoder
// needs fast, are in memory_copy.cpp.
//
// Everything here runs before the image has fixed anything up, so the file
// holds no data at all: only code, reached relative to the program counter.
#include "string_routines/string_routines.h"

#include <stdint.h>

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

void *memmove(void *dst, const void *src, size_t len)
{
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    // memcpy copies upwards, which is safe unless the destination starts
    // inside the source; then the copy goes downwards.
    if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= len)
        return memcpy(dst, src, len);
    while (len != 0) {
        --len;
        d[len] = s[len];
    }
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

char *strstr(const char *haystack, const char *needle)
{
    const size_t needle_len = strlen(needle);
    for (; *haystack != '\0' || needle_len == 0; ++haystack) {
        if (strncmp(haystack, needle, needle_len) == 0)
            return const_cast<char *>(haystack);
    }
    return nullptr;
}

// The run-time ABI's move helpers: the compiler's calls for aggregate moves.
void __aeabi_memmove(void *dst, const void *src, size_t len) { memmove(dst, src, len); }
void __aeabi_memmove4(void *dst, const void *src, size_t len) { memmove(dst, src, len); }
void __aeabi_memmove8(void *dst, const void *src, size_t len) { memmove(dst, src, len); }

} // extern "C"
