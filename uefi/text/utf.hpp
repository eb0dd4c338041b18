// The UTF-8 and UTF-16 rules that the stub's text code shares: the console's
// UTF-8 decoder, the formatter's UTF-16 strings, and the load-options
// conversion, which counts bytes by the same rules that the formatter then
// writes by, so that a cut never falls inside a character.
//
// In UTF-16 a high surrogate followed by a low one is one character of four
// UTF-8 bytes; any other surrogate unit stands alone, counts as a
// three-byte character, and is written as U+FFFD (three bytes as well).
#pragma once
#include "include/types.hpp"

namespace stub {

inline constexpr u32 code_point_limit = 0x110000;  // first value past Unicode
inline constexpr u32 replacement_character = 0xfffd;
inline constexpr u32 surrogate_pair_utf8_length = 4;

constexpr bool is_high_surrogate(u32 unit) { return (unit & 0xfc00) == 0xd800; }
constexpr bool is_low_surrogate(u32 unit) { return (unit & 0xfc00) == 0xdc00; }
constexpr bool is_surrogate(u32 unit) { return (unit & 0xf800) == 0xd800; }
// For a code point, which may lie above 0xffff: U+D800 to U+DFFF only
// (is_surrogate, which looks at 16 bits, would take U+1D800 for one).
constexpr bool is_surrogate_code_point(u32 code_point) {
  return code_point >= 0xd800 && code_point <= 0xdfff;
}

// Bytes of the shortest UTF-8 form of a code point below code_point_limit;
// for a UTF-16 unit taken alone, 1, 2 or 3.
constexpr u32 utf8_length(u32 code_point) {
  return 1 + (code_point > 0x7f) + (code_point > 0x7ff) + (code_point > 0xffff);
}

constexpr u32 code_point_of_pair(u32 high, u32 low) {
  return 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00);
}
constexpr u32 high_surrogate_of(u32 code_point) { return (code_point >> 10) + 0xd7c0; }
constexpr u32 low_surrogate_of(u32 code_point) { return 0xdc00 + (code_point & 0x3ff); }

// Stores the UTF-8 form of a code point below code_point_limit in bytes[0..n)
// and returns n, utf8_length(code_point).
constexpr u32 encode_utf8(u32 code_point, char bytes[4]) {
  const u32 n = utf8_length(code_point);
  constexpr u8 lead[5] = {0, 0x00, 0xc0, 0xe0, 0xf0};
  for (u32 k = n - 1; k > 0; --k) {
    bytes[k] = static_cast<char>(0x80 | (code_point & 0x3f));
    code_point >>= 6;
  }
  bytes[0] = static_cast<char>(lead[n] | code_point);
  return n;
}

static_assert(utf8_length(0x7f) == 1 && utf8_length(0x80) == 2 && utf8_length(0x7ff) == 2 &&
              utf8_length(0x800) == 3 && utf8_length(0xffff) == 3 && utf8_length(0x10000) == 4);
static_assert(utf8_length(code_point_of_pair(0xd800, 0xdc00)) == surrogate_pair_utf8_length);
static_assert(code_point_of_pair(high_surrogate_of(0x10ffff), low_surrogate_of(0x10ffff)) == 0x10ffff);

}  // namespace stub
