// The string routines, with standard behaviour: the one header for every
// subsystem that calls them. In the image they are the image's own (this
// folder), under their standard names, which libfdt calls too. Test and host
// builds compile the same sources under prefixed names (SUPPORT_SYMBOL, see
// support_symbol.hpp) to test them, and there callers of the standard names
// get the C library's.
#pragma once
#include <stddef.h>

#include "support/support_symbol.hpp"

extern "C" {
void* SUPPORT_SYMBOL(memcpy)(void* dst, const void* src, size_t n);
void* SUPPORT_SYMBOL(memmove)(void* dst, const void* src, size_t n);
void* SUPPORT_SYMBOL(memset)(void* dst, int value, size_t n);
int SUPPORT_SYMBOL(memcmp)(const void* a, const void* b, size_t n);
void* SUPPORT_SYMBOL(memchr)(const void* s, int c, size_t n);
size_t SUPPORT_SYMBOL(strlen)(const char* s);
size_t SUPPORT_SYMBOL(strnlen)(const char* s, size_t limit);
int SUPPORT_SYMBOL(strcmp)(const char* a, const char* b);
int SUPPORT_SYMBOL(strncmp)(const char* a, const char* b, size_t n);
char* SUPPORT_SYMBOL(strrchr)(const char* s, int c);
char* SUPPORT_SYMBOL(strstr)(const char* haystack, const char* needle);
}

#if !defined(TAVIK_IMAGE)
#include <string.h>
#endif
