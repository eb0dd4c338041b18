// The decoder's variant: how its hot loops (the symbol loop, the branch
// filter, the CRC) trade instructions against branches, chosen once per
// build. The 32-bit ARM cores the boot runs on have few registers, no vector
// unit and no cheap unaligned words, and pay for every instruction; the
// 64-bit hosts run branch-free code on deep pipelines faster and have
// registers to spare. One body of each loop reads these fields with
// `if constexpr`, so each build compiles only its own variant.
//
// The processor chooses; a build definition may force either variant
// (-DTAVIK_XZ_VARIANT=a32 or =wide), so that the host's fuzz targets and
// differential run the code that the image ships as well.
#pragma once
#include "include/types.hpp"

namespace xz {

struct DecoderVariant {
  // Tree bits (literal, length, distance slot) by selects, both children's
  // probabilities read while a bit is decoded: off the chain from one bit to
  // the next, at the cost of more instructions.
  bool branchless_trees;
  // The range coder's refill marked rare to the compiler. On the ARM cores a
  // branch around it beats predicated work on every bit; on the host the
  // compiler's own layout is faster.
  bool refill_marked_rare;
  // A far match source asked for before its last bits are decoded.
  bool prefetch_sources;
  // Matches copied 16 bytes at a time where their distance allows: only
  // where unaligned words are cheap.
  bool wide_match_copy;
  // Matches whose distance is a whole number of words copied a word at a
  // time once aligned: where unaligned words are not to be had.
  bool aligned_word_copy;
  // The one-shot loop keeps the byte behind the write position in a
  // register, so that a literal after a match need not wait for the copy.
  bool previous_byte_kept;
  // The branch filter converts every group and keeps it by a select, which
  // the compiler makes vectors of.
  bool branch_filter_by_select;
  // CRC-32 by carry-less multiplication where the processor has it
  // (x86-64 only, found at run time), else by the table in lanes.
  bool carryless_crc;
  // Independent table chains of the CRC: as many as the registers hold.
  u32 crc_lanes;
};

// The 32-bit ARM cores: the image and the armel builds.
inline constexpr DecoderVariant variant_a32 = {
    .branchless_trees = false,
    .refill_marked_rare = true,
    .prefetch_sources = false,
    .wide_match_copy = false,
    .aligned_word_copy = true,
    .previous_byte_kept = false,
    .branch_filter_by_select = false,
    .carryless_crc = false,
    .crc_lanes = 4,
};

// 64-bit processors with sixteen or more registers: the host build.
inline constexpr DecoderVariant variant_wide = {
    .branchless_trees = true,
    .refill_marked_rare = false,
    .prefetch_sources = true,
    .wide_match_copy = true,
    .aligned_word_copy = false,
    .previous_byte_kept = true,
    .branch_filter_by_select = true,
    .carryless_crc = true,
    .crc_lanes = 8,
};

#if defined(TAVIK_XZ_VARIANT)
#define TAVIK_XZ_VARIANT_PASTE(name) variant_##name
#define TAVIK_XZ_VARIANT_NAMED(name) TAVIK_XZ_VARIANT_PASTE(name)
inline constexpr DecoderVariant decoder_variant = TAVIK_XZ_VARIANT_NAMED(TAVIK_XZ_VARIANT);
#else
inline constexpr DecoderVariant decoder_variant = sizeof(void*) == 8 ? variant_wide : variant_a32;
#endif

}  // namespace xz
