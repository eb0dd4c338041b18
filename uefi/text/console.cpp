// Console output through the firmware's simple text output protocol.
//
// UTF-8 goes to the console in pieces: the conversion buffer holds 130
// units, and a piece is written as soon as it holds 126 or more, so a piece
// never exceeds 127 units plus its NUL (a character adds at most two: CR LF
// or a surrogate pair). A sequence the decoder refuses shows its lead byte
// as the Latin-1 character of the same value and the next bytes are decoded
// afresh, so malformed text never stops the output.
#include "uefi/text/console.hpp"

#include "uefi/firmware/efi_protocols.hpp"
#include "uefi/firmware/system_table.hpp"
#include "uefi/text/utf.hpp"

namespace stub {
namespace {

u32 leading_ones(u8 byte) {
  u32 count = 0;
  for (u8 mask = 0x80; mask != 0 && (byte & mask) != 0; mask >>= 1) ++count;
  return count;
}

bool is_continuation(u8 byte) { return (byte & 0xc0) == 0x80; }

// Decodes the n-byte sequence at text (n = 2, 3 or 4) into units; returns how
// many units it stored, or 0 when the sequence is refused.
u32 decode_sequence(const u8* text, u32 n, CHAR16* units) {
  u32 code_point = text[0] & (0xffu >> n);
  for (u32 k = 1; k < n; ++k) {
    if (!is_continuation(text[k])) return 0;  // a NUL is never one: nothing past it is read
    code_point = (code_point << 6) | (text[k] & 0x3f);
  }
  if (code_point >= code_point_limit || is_surrogate_code_point(code_point) || n != utf8_length(code_point))
    return 0;
  if (code_point < 0x10000) {
    units[0] = static_cast<CHAR16>(code_point);
    return 1;
  }
  units[0] = static_cast<CHAR16>(high_surrogate_of(code_point));
  units[1] = static_cast<CHAR16>(low_surrogate_of(code_point));
  return 2;
}

}  // namespace

EFI_STATUS console_write_utf16(const CHAR16* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = system_table->ConOut;
  if (!out) return EFI_UNSUPPORTED;  // no console: the text has nowhere to go
  return out->OutputString(out, text);
}

void console_write_utf8(const char* text) {
  CHAR16 buffer[console_piece_units];
  u32 i = 0;
  const u8* p = reinterpret_cast<const u8*>(text);
  while (*p != 0) {
    u8 c = *p;
    if (c == '\n') buffer[i++] = u'\r';
    u32 n = leading_ones(c);
    u32 stored = (n >= 2 && n <= 4) ? decode_sequence(p, n, buffer + i) : 0;
    if (stored != 0) {
      i += stored;
      p += n;
    } else {
      buffer[i++] = c;
      ++p;
    }
    if (i >= console_flush_units || *p == 0) {
      buffer[i] = 0;
      (void)console_write_utf16(buffer);  // a failing console loses this piece only
      i = 0;
    }
  }
}

}  // namespace stub
