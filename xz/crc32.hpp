// CRC-32 of the .xz format (reflected polynomial 0xEDB88320, preset and
// result complemented). The table lives in the zero data and is reached
// through global_offset_table.
#pragma once
#include "include/types.hpp"

namespace xz {

inline constexpr u32 crc32_polynomial = 0xedb88320;

// Fills crc32_lut; the one-shot entry runs it at every call.
void crc32_build_table();

// CRC-32 of length bytes, continued from crc (0 for a fresh start), by the
// fastest way this processor has.
[[nodiscard]] u32 crc32_update(u32 crc, const u8* bytes, u32 length);

// On x86-64, the ways themselves, for their tests: the table, which every
// processor runs (on the others it is crc32_update itself), and carry-less
// multiplication, only where crc32_carryless_available().
#if defined(__x86_64__)
[[nodiscard]] u32 crc32_update_by_table(u32 crc, const u8* bytes, u32 length);
[[nodiscard]] bool crc32_carryless_available();
[[nodiscard]] u32 crc32_update_carryless(u32 crc, const u8* bytes, u32 length);
#endif

}  // namespace xz
