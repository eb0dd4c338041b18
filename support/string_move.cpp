// memcpy, memmove and memset. The decoder moves whole chunks with them, so
// they work a word at a time once the destination is aligned, for any
// alignment of the source; copies shorter than a few words go byte by byte.
//
// Loads and stores stay aligned (the image is built without unaligned
// access). A source that is not word aligned is read in aligned words, the
// first and last of which may hold bytes outside the source range; an aligned
// word never crosses a page, so those reads cannot fault.
#include "support/string_routines.hpp"
#include "include/types.hpp"

namespace {

// Word accesses to byte buffers: may_alias keeps them legal for any object.
using alias_word = u32 __attribute__((__may_alias__));

inline constexpr size_t word_bytes = 4;
inline constexpr uintptr_t word_mask = word_bytes - 1;
// Below this length the alignment prologue costs more than it saves.
inline constexpr size_t short_copy = 8;

inline bool word_aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & word_mask) == 0; }

// Both pointers word aligned; copies in ascending order, so it also serves a
// move whose destination lies below its source.
inline void copy_words_ascending(alias_word* dst, const alias_word* src, size_t words) {
  for (; words >= 4; words -= 4, dst += 4, src += 4) {
    const u32 a = src[0], b = src[1], c = src[2], d = src[3];
    dst[0] = a;
    dst[1] = b;
    dst[2] = c;
    dst[3] = d;
  }
  for (; words != 0; --words) *dst++ = *src++;
}

// Destination aligned, source `skew` (1..3) bytes past an aligned address.
// Each output word is glued from two neighbouring aligned source words
// (little-endian: the earlier bytes sit in the low bits). Every source word is
// read before the destination word that it feeds is written, so this too is
// safe for a destination below its source.
inline void copy_words_skewed(alias_word* dst, const u8* src, size_t words) {
  const uintptr_t skew = reinterpret_cast<uintptr_t>(src) & word_mask;
  const unsigned low_shift = 8 * static_cast<unsigned>(skew);
  const unsigned high_shift = 32 - low_shift;
  const alias_word* from = reinterpret_cast<const alias_word*>(src - skew);
  u32 current = *from++;
  for (; words >= 4; words -= 4, dst += 4, from += 4) {
    const u32 a = from[0], b = from[1], c = from[2], d = from[3];
    dst[0] = (current >> low_shift) | (a << high_shift);
    dst[1] = (a >> low_shift) | (b << high_shift);
    dst[2] = (b >> low_shift) | (c << high_shift);
    dst[3] = (c >> low_shift) | (d << high_shift);
    current = d;
  }
  for (; words != 0; --words, ++dst, ++from) {
    const u32 next = *from;
    *dst = (current >> low_shift) | (next << high_shift);
    current = next;
  }
}

void copy_ascending(u8* dst, const u8* src, size_t n) {
  if (n >= short_copy) {
    for (; !word_aligned(dst); --n) *dst++ = *src++;
    const size_t words = n / word_bytes;
    auto* to = reinterpret_cast<alias_word*>(dst);
    if (word_aligned(src))
      copy_words_ascending(to, reinterpret_cast<const alias_word*>(src), words);
    else
      copy_words_skewed(to, src, words);
    dst += words * word_bytes;
    src += words * word_bytes;
    n &= word_mask;
  }
  for (; n != 0; --n) *dst++ = *src++;
}

// For a destination above an overlapping source: from the end towards the
// start. Whole words only when both ends share their alignment; the decoder's
// own moves go downwards and take the ascending path.
void copy_descending(u8* dst, const u8* src, size_t n) {
  dst += n;
  src += n;
  const bool same_alignment = ((reinterpret_cast<uintptr_t>(dst) ^ reinterpret_cast<uintptr_t>(src)) & word_mask) == 0;
  if (n >= short_copy && same_alignment) {
    for (; !word_aligned(dst); --n) *--dst = *--src;
    auto* to = reinterpret_cast<alias_word*>(dst);
    auto* from = reinterpret_cast<const alias_word*>(src);
    for (; n >= 4 * word_bytes; n -= 4 * word_bytes) {
      to -= 4;
      from -= 4;
      const u32 a = from[0], b = from[1], c = from[2], d = from[3];
      to[3] = d;
      to[2] = c;
      to[1] = b;
      to[0] = a;
    }
    for (; n >= word_bytes; n -= word_bytes) *--to = *--from;
    dst = reinterpret_cast<u8*>(to);
    src = reinterpret_cast<const u8*>(from);
  }
  for (; n != 0; --n) *--dst = *--src;
}

}  // namespace

extern "C" {

void* SUPPORT_SYMBOL(memcpy)(void* dst, const void* src, size_t n) {
  copy_ascending(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
  return dst;
}

void* SUPPORT_SYMBOL(memmove)(void* dst, const void* src, size_t n) {
  auto* to = static_cast<u8*>(dst);
  const auto* from = static_cast<const u8*>(src);
  // Unsigned distance: a destination below the source, or at least n bytes
  // above it, can be copied in ascending order.
  if (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from) >= n)
    copy_ascending(to, from, n);
  else
    copy_descending(to, from, n);
  return dst;
}

void* SUPPORT_SYMBOL(memset)(void* dst, int value, size_t n) {
  auto* to = static_cast<u8*>(dst);
  const u8 byte = static_cast<u8>(value);
  if (n >= short_copy) {
    for (; !word_aligned(to); --n) *to++ = byte;
    const u32 pattern = 0x01010101u * byte;
    auto* words = reinterpret_cast<alias_word*>(to);
    for (; n >= 4 * word_bytes; n -= 4 * word_bytes, words += 4) {
      words[0] = pattern;
      words[1] = pattern;
      words[2] = pattern;
      words[3] = pattern;
    }
    for (; n >= word_bytes; n -= word_bytes) *words++ = pattern;
    to = reinterpret_cast<u8*>(words);
  }
  for (; n != 0; --n) *to++ = byte;
  return dst;
}

}  // extern "C"
