// The stub's number parsers for option values. They follow their own rules,
// not the C library's: no white space is skipped, parse_ull reads no sign,
// and overflow wraps silently.
#pragma once
#include "include/types.hpp"

namespace stub {

// Base 0 picks 16 for "0x"/"0X" before a hex digit, 8 for a leading '0',
// else 10; base 16 skips a leading "0x"/"0X". *end_out (when given) is the
// first character that is no digit of the base.
u64 parse_ull(const char* text, const char** end_out, u32 base);

// parse_ull's low 32 bits, negated behind a leading '-'.
s32 parse_long(const char* text, const char** end_out, u32 base);

// One number of a list of numbers and ranges: 0 nothing read, 1 a number at
// the list's end, 2 a number followed by ',', 3 a number followed by '-'.
[[nodiscard]] s32 parse_int_item(const char** cursor_inout, s32* value_out);

// Numbers and ranges a-b into values[1..capacity); values[0] receives the
// count (capacity 0: count only). Returns where parsing stopped.
const char* parse_int_list(const char* text, u32 capacity, s32* values);

// A number with an optional K, M, G, T, P or E suffix (either case).
u64 parse_size_suffixed(const char* text, const char** end_out);

}  // namespace stub
