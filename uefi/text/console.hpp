// The stub's text output: the firmware console through the system table's
// ConOut, in UTF-16 with every "\n" written as CR LF.
#pragma once
#include "uefi/firmware/efi_types.hpp"

namespace stub {

// One OutputString call on ConOut; its status unchanged.
[[nodiscard]] EFI_STATUS console_write_utf16(const CHAR16* text);

// Converts UTF-8 to UTF-16 in pieces of at most 127 units (plus the NUL) and
// writes each. Malformed sequences show byte by byte as Latin-1.
void console_write_utf8(const char* text);

inline constexpr u32 console_piece_units = 130;  // conversion buffer
inline constexpr u32 console_flush_units = 126;  // a piece is written from here on

}  // namespace stub
