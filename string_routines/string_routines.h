// The string and memory routines shared by every part of the image (boot
// core, decompressor, device-tree library, EFI stub), under their usual
// library names and meanings.
//
// In a host build the C library provides them; in the image build
// string_routines.cpp does, compiled for ARMv4 and reached relative to the
// program counter, so they can run before the image has fixed anything up.
#pragma once

#include <stddef.h>

#if __STDC_HOSTED__
#include <string.h>
#else
extern "C" {
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max_len);
void *memset(void *dst, int value, size_t len);
void *memcpy(void *dst, const void *src, size_t len);
void *memmove(void *dst, const void *src, size_t len);
int memcmp(const void *a, const void *b, size_t len);
void *memchr(const void *s, int c, size_t len);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t len);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
}
#endif
