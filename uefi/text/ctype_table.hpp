// Character classes of single bytes, ISO 8859-1, for the command-line code.
#pragma once
#include "include/types.hpp"

namespace stub {

inline constexpr u8 ctype_upper = 0x01;
inline constexpr u8 ctype_lower = 0x02;
inline constexpr u8 ctype_digit = 0x04;
inline constexpr u8 ctype_control = 0x08;
inline constexpr u8 ctype_punct = 0x10;
inline constexpr u8 ctype_space = 0x20;
inline constexpr u8 ctype_hex_letter = 0x40;
inline constexpr u8 ctype_hard_space = 0x80;

// Hidden: reached PC-relative, never through a GOT slot.
#pragma GCC visibility push(hidden)
extern const u8 ctype_table[256];
#pragma GCC visibility pop

inline bool is_space(char c) { return (ctype_table[static_cast<u8>(c)] & ctype_space) != 0; }

}  // namespace stub
