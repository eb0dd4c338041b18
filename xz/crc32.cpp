#include "xz/crc32.hpp"

#include "include/global_offset_table.hpp"
#include "xz/decoder_variant.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace xz {
namespace {

// Long runs go as interleaved lanes: the byte-wise update is one chain
// of dependent table reads, and independent chains keep the processor
// busy while each read is under way. The lanes are joined with the linearity
// of the CRC: the register after A then B equals the register after A moved
// across |B| zero bytes, exclusive-or the register of B alone from 0.
// As many lanes as the registers hold (the variant's count): eight where
// there are sixteen of them (64-bit processors), four on the 32-bit ARM cores.
inline constexpr u32 crc_lanes = decoder_variant.crc_lanes;
inline constexpr u32 lane_min = 256;  // below this the join costs more than it gains
inline constexpr u32 x_power_0 = 0x80000000;  // the polynomial 1, reflected
inline constexpr u32 x_power_1 = 0x40000000;  // the polynomial x, reflected

// a * b modulo the CRC polynomial, both reflected.
u32 multiply_mod_poly(u32 a, u32 b) {
  u32 product = 0;
  for (u32 m = x_power_0; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ crc32_polynomial : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial: the operator that moves a register
// across that many zero bytes.
u32 zero_bytes_operator(u32 bytes) {
  u32 result = x_power_0;
  u32 square = multiply_mod_poly(x_power_1, x_power_1);  // x^2
  square = multiply_mod_poly(square, square);             // x^4
  square = multiply_mod_poly(square, square);             // x^8: one byte
  for (; bytes != 0; bytes >>= 1) {
    if (bytes & 1) result = multiply_mod_poly(result, square);
    square = multiply_mod_poly(square, square);
  }
  return result;
}

inline u32 crc_register_run(const u32* lut, u32 c, const u8* bytes, u32 length) {
  const u8* end = bytes + length;
  while (bytes != end) c = lut[(c ^ *bytes++) & 0xff] ^ (c >> 8);
  return c;
}

// Four bytes of one lane from an aligned word: little-endian, so the word's
// low byte is the first.
inline u32 crc_register_word(const u32* lut, u32 c, const u8* aligned) {
  u32 w;
  __builtin_memcpy(&w, __builtin_assume_aligned(aligned, 4), 4);
  c ^= w;
  c = lut[c & 0xff] ^ (c >> 8);
  c = lut[c & 0xff] ^ (c >> 8);
  c = lut[c & 0xff] ^ (c >> 8);
  return lut[c & 0xff] ^ (c >> 8);
}

#if defined(__x86_64__)
// On x86-64 processors that have carry-less multiplication (chosen at run
// time from CPUID), long runs fold 16 bytes at a time: a block's polynomial
// X moved across D bits is X * x^D, and split into its halves, each times a
// 32-bit constant, it stays within 128 bits. Only the last 16 bytes and the
// tail go through the table.
//
// A 128-bit block holds its first byte's lowest bit as the top coefficient,
// x^127; the constants sit in the top half of their 64 bits, as the
// registers do, and the product comes out one place low (126 where the
// block wants 127), so each constant is x^(D + 63) for the low half (the
// earlier bytes) and x^(D - 1) for the high half.
inline constexpr u32 fold_block = 16;
inline constexpr u32 fold_lanes = 4;
inline constexpr u32 fold_min = fold_block * fold_lanes;

constexpr u32 x_power_mod_poly(u32 n) {
  u32 v = x_power_0;
  for (; n != 0; --n) v = (v & 1) ? (v >> 1) ^ crc32_polynomial : v >> 1;
  return v;
}

struct FoldConstants {
  u64 low, high;
};
constexpr FoldConstants fold_constants(u32 bits) {
  return {u64{x_power_mod_poly(bits + 63)} << 32, u64{x_power_mod_poly(bits - 1)} << 32};
}
inline constexpr FoldConstants across_one_block = fold_constants(8 * fold_block);
inline constexpr FoldConstants across_all_lanes = fold_constants(8 * fold_min);

__attribute__((target("pclmul"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

inline __m128i load_block(const u8* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// The table's way, the only one on every processor but x86-64 and in the
// variants without carry-less multiplication.
u32 update_by_table(u32 crc, const u8* bytes, u32 length) {
  const u32* lut = global_offset_table.crc32_lut;
  if (length < crc_lanes * lane_min) return ~crc_register_run(lut, ~crc, bytes, length);

  // Up to the first word boundary byte by byte; then the lanes of whole
  // words, each a multiple of four bytes long; the last lane takes the rest.
  const u32 head = static_cast<u32>(-reinterpret_cast<uintptr_t>(bytes) & 3);
  u32 c0 = crc_register_run(lut, ~crc, bytes, head);
  const u8* p0 = bytes + head;
  const u32 body = length - head;
  const u32 lane = body / (crc_lanes * 4) * 4;
  const u8* p[crc_lanes];
  u32 c[crc_lanes] = {};
  c[0] = c0;
  for (u32 k = 0; k < crc_lanes; ++k) p[k] = p0 + k * lane;
  for (u32 i = 0; i < lane; i += 4)
    for (u32 k = 0; k < crc_lanes; ++k) c[k] = crc_register_word(lut, c[k], p[k] + i);
  const u32 last = body - (crc_lanes - 1) * lane;
  c[crc_lanes - 1] = crc_register_run(lut, c[crc_lanes - 1], p[crc_lanes - 1] + lane, last - lane);
  const u32 across_lane = zero_bytes_operator(lane);
  u32 joined = c[0];
  for (u32 k = 1; k + 1 < crc_lanes; ++k) joined = multiply_mod_poly(across_lane, joined) ^ c[k];
  joined = multiply_mod_poly(zero_bytes_operator(last), joined) ^ c[crc_lanes - 1];
  c0 = joined;
  return ~c0;
}

}  // namespace

#if defined(__x86_64__)
bool crc32_carryless_available() { return __builtin_cpu_supports("pclmul"); }

__attribute__((target("pclmul"))) u32 crc32_update_carryless(u32 crc, const u8* bytes, u32 length) {
  const u32* lut = global_offset_table.crc32_lut;
  if (length < fold_min) return ~crc_register_run(lut, ~crc, bytes, length);
  const __m128i k_lanes = _mm_set_epi64x(static_cast<long long>(across_all_lanes.high),
                                         static_cast<long long>(across_all_lanes.low));
  const __m128i k_block = _mm_set_epi64x(static_cast<long long>(across_one_block.high),
                                         static_cast<long long>(across_one_block.low));
  // The register enters as the first four bytes' partner, as in the table rule.
  __m128i x[fold_lanes];
  for (u32 k = 0; k < fold_lanes; ++k) x[k] = load_block(bytes + k * fold_block);
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(~crc)));
  const u8* p = bytes + fold_min;
  u32 left = length - fold_min;
  for (; left >= fold_min; p += fold_min, left -= fold_min)
    for (u32 k = 0; k < fold_lanes; ++k) x[k] = fold(x[k], k_lanes, load_block(p + k * fold_block));
  __m128i joined = x[0];
  for (u32 k = 1; k < fold_lanes; ++k) joined = fold(joined, k_block, x[k]);
  for (; left >= fold_block; p += fold_block, left -= fold_block) joined = fold(joined, k_block, load_block(p));
  alignas(16) u8 last[fold_block];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), joined);
  return ~crc_register_run(lut, crc_register_run(lut, 0, last, fold_block), p, left);
}
#endif

void crc32_build_table() {
  u32* lut = global_offset_table.crc32_lut;
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int round = 0; round < 8; ++round) c = (c >> 1) ^ ((c & 1) ? crc32_polynomial : 0);
    lut[i] = c;
  }
}

u32 crc32_update(u32 crc, const u8* bytes, u32 length) {
#if defined(__x86_64__)
  if constexpr (decoder_variant.carryless_crc)
    if (length >= fold_min && crc32_carryless_available()) return crc32_update_carryless(crc, bytes, length);
#endif
  return update_by_table(crc, bytes, length);
}

#if defined(__x86_64__)
u32 crc32_update_by_table(u32 crc, const u8* bytes, u32 length) { return update_by_table(crc, bytes, length); }
#endif

}  // namespace xz
