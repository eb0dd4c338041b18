// memcmp, strcmp and strncmp: bytes compare as unsigned char, and the sign of
// the result is that of the first differing pair.
#include "support/string_routines.hpp"
#include "include/types.hpp"

extern "C" {

int SUPPORT_SYMBOL(memcmp)(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const u8*>(a);
  const auto* y = static_cast<const u8*>(b);
  for (; n != 0; --n, ++x, ++y) {
    if (*x != *y) return *x - *y;
  }
  return 0;
}

int SUPPORT_SYMBOL(strcmp)(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const u8*>(a);
  const auto* y = reinterpret_cast<const u8*>(b);
  for (;; ++x, ++y) {
    if (*x != *y) return *x - *y;
    if (*x == 0) return 0;
  }
}

int SUPPORT_SYMBOL(strncmp)(const char* a, const char* b, size_t n) {
  const auto* x = reinterpret_cast<const u8*>(a);
  const auto* y = reinterpret_cast<const u8*>(b);
  for (; n != 0; --n, ++x, ++y) {
    if (*x != *y) return *x - *y;
    if (*x == 0) return 0;
  }
  return 0;
}

}  // extern "C"
