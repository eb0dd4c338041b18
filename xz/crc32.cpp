#include "xz/crc32.hpp"

#include "global_offset_table.hpp"

void crc32_build_table() {
  u32* lut = global_offset_table.crc32_lut;
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int round = 0; round < 8; ++round) c = (c >> 1) ^ ((c & 1) ? crc32_polynomial : 0);
    lut[i] = c;
  }
}

u32 crc32_update(u32 crc, const u8* bytes, u32 length) {
  const u32* lut = global_offset_table.crc32_lut;
  u32 c = ~crc;
  const u8* end = bytes + length;
  while (bytes != end) c = lut[(c ^ *bytes++) & 0xff] ^ (c >> 8);
  return ~c;
}
