// The ARM branch filter (.xz filter 0x07), decode side: turns the absolute
// targets that the encoder put into every BL instruction back into offsets
// relative to the instruction.
#pragma once
#include "include/types.hpp"
#include "xz/lzma2_decoder.hpp"
#include "xz/xz_decompress.hpp"

namespace xz {

inline constexpr u32 arm_branch_filter_id = 0x07;
inline constexpr u32 branch_held_capacity = 16;

struct BranchFilter {
  u32 filter_id;
  DecodeStatus inner_status;  // last status of the LZMA2 decoder behind the filter
  u8 one_shot;
  u32 stream_offset;  // block-relative position of the next unconverted byte
  u8* saved_dst;      // the caller's output while the filter decodes into held
  u32 saved_dst_pos;
  u32 saved_dst_len;
  u32 held_converted;  // converted bytes at the front of held, waiting for room
  u32 held_size;       // converted bytes first, then unconverted ones
  u8 held[branch_held_capacity];
};
static_assert(sizeof(void*) != 4 || sizeof(BranchFilter) == 52);
static_assert(sizeof(void*) != 4 || offsetof(BranchFilter, stream_offset) == 12);
static_assert(sizeof(void*) != 4 || offsetof(BranchFilter, held) == 36);

void branch_filter_reset(BranchFilter* f);

// One block-data step through the filter: status_end once the block's LZMA2
// data have ended and every byte is delivered, status_progress for more input
// or room, and the LZMA2 decoder's failures unchanged.
[[nodiscard]] DecodeStatus branch_filter_run(BranchFilter* f, Lzma2Decoder* lzma2, DecodeBuffers* b);

// Converts the whole 4-byte groups of buf in place, the first one lying at
// stream_offset; returns size rounded down to a multiple of 4.
[[nodiscard]] u32 arm_branch_convert(const BranchFilter* f, u8* buf, u32 size);

void flush_held_output(BranchFilter* f, DecodeBuffers* b);

}  // namespace xz
