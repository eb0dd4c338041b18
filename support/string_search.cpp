// strlen, strnlen, memchr, strrchr and strstr. Each reads no byte past the
// terminating NUL or the given length.
#include "support/string_routines.hpp"
#include "include/types.hpp"

extern "C" {

size_t SUPPORT_SYMBOL(strlen)(const char* s) {
  const char* end = s;
  while (*end != '\0') ++end;
  return static_cast<size_t>(end - s);
}

size_t SUPPORT_SYMBOL(strnlen)(const char* s, size_t limit) {
  size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return n;
}

void* SUPPORT_SYMBOL(memchr)(const void* s, int c, size_t n) {
  const auto* p = static_cast<const u8*>(s);
  const u8 wanted = static_cast<u8>(c);
  for (; n != 0; --n, ++p) {
    if (*p == wanted) return const_cast<u8*>(p);
  }
  return nullptr;
}

// The terminating NUL counts as part of the string: strrchr(s, 0) finds it.
char* SUPPORT_SYMBOL(strrchr)(const char* s, int c) {
  const char wanted = static_cast<char>(c);
  const char* last = nullptr;
  for (;; ++s) {
    if (*s == wanted) last = s;
    if (*s == '\0') return const_cast<char*>(last);
  }
}

// Plain scan: the stub searches short option strings only.
char* SUPPORT_SYMBOL(strstr)(const char* haystack, const char* needle) {
  if (*needle == '\0') return const_cast<char*>(haystack);
  for (; *haystack != '\0'; ++haystack) {
    const char* h = haystack;
    const char* n = needle;
    while (*n != '\0' && *h == *n) {
      ++h;
      ++n;
    }
    if (*n == '\0') return const_cast<char*>(haystack);
  }
  return nullptr;
}

}  // extern "C"
