// The two routines the compiler may call on its own for block copies and
// clears; the probe links nothing else.
#include "include/types.hpp"

#pragma GCC visibility push(hidden)

extern "C" void* memset(void* to, int byte, size_t count) {
  u8* p = static_cast<u8*>(to);
  while (count-- != 0) *p++ = static_cast<u8>(byte);
  return to;
}

extern "C" void* memcpy(void* to, const void* from, size_t count) {
  u8* d = static_cast<u8*>(to);
  const u8* s = static_cast<const u8*>(from);
  while (count-- != 0) *d++ = *s++;
  return to;
}

#pragma GCC visibility pop
