// Number parsing for option values.
#include "uefi/text/number_parsers.hpp"

#include "uefi/text/ctype_table.hpp"

namespace stub {
namespace {

constexpr u8 digit_classes = ctype_digit | ctype_hex_letter;

bool is_digit_class(char c) { return (ctype_table[static_cast<u8>(c)] & digit_classes) != 0; }
bool is_decimal_digit(char c) { return (ctype_table[static_cast<u8>(c)] & ctype_digit) != 0; }
bool is_hex_prefix(const char* text) { return text[0] == '0' && (text[1] | 0x20) == 'x'; }

}  // namespace

u64 parse_ull(const char* text, const char** end_out, u32 base) {
  const char* p = text;
  if (base == 0) {
    if (is_hex_prefix(p) && is_digit_class(p[2])) {
      p += 2;
      base = 16;
    } else {
      base = p[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && is_hex_prefix(p)) {
    p += 2;
  }

  u64 value = 0;
  for (; is_digit_class(*p); ++p) {
    u32 digit = is_decimal_digit(*p) ? static_cast<u32>(*p - '0')
                                     : static_cast<u32>((*p | 0x20) - 'a' + 10);
    if (digit >= base) break;
    value = value * base + digit;
  }
  if (end_out) *end_out = p;
  return value;
}

s32 parse_long(const char* text, const char** end_out, u32 base) {
  if (*text == '-') return static_cast<s32>(0u - static_cast<u32>(parse_ull(text + 1, end_out, base)));
  return static_cast<s32>(static_cast<u32>(parse_ull(text, end_out, base)));
}

s32 parse_int_item(const char** cursor_inout, s32* value_out) {
  if (!cursor_inout || !*cursor_inout || **cursor_inout == 0) return 0;
  const char* p = *cursor_inout;
  bool negative = *p == '-';
  if (negative) ++p;
  const char* end;
  u32 value = static_cast<u32>(parse_ull(p, &end, 0));
  *cursor_inout = end;
  if (value_out) *value_out = static_cast<s32>(negative ? 0u - value : value);
  if (end == p) return 0;
  if (*end == ',') {
    *cursor_inout = end + 1;
    return 2;
  }
  return *end == '-' ? 3 : 1;
}

const char* parse_int_list(const char* text, u32 capacity, s32* values) {
  bool counting_only = capacity == 0;
  const char* p = text;
  u32 i = 1;
  while (counting_only || i < capacity) {
    s32* slot = counting_only ? &values[0] : &values[i];
    s32 r = parse_int_item(&p, slot);
    if (r == 0) break;
    if (r == 3) {
      ++p;  // over the '-'; the upper bound is read again as the next item
      s32 upper = parse_long(p, nullptr, 0);
      s32 first = *slot;
      u32 room = counting_only ? 0 : capacity - i;
      s64 value = first;
      for (u32 k = 0; k < room && value < upper; ++k, ++value) slot[k] = static_cast<s32>(value);
      if (upper < first) break;
      i += static_cast<u32>(upper) - static_cast<u32>(first);
      continue;
    }
    ++i;
    if (r == 1) break;
  }
  values[0] = static_cast<s32>(i - 1);
  return p;
}

u64 parse_size_suffixed(const char* text, const char** end_out) {
  const char* end;
  u64 value = parse_ull(text, &end, 0);
  u32 shift = 0;
  switch (*end | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
  }
  if (shift != 0) {
    value <<= shift;
    ++end;
  }
  if (end_out) *end_out = end;
  return value;
}

}  // namespace stub
