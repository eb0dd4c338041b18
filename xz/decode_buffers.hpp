// What every decoding step shares: the input and output it works on, the
// status it returns, and the modes a decoder can be opened in.
#pragma once
#include "types.hpp"

// One caller's view of input and output. Steps advance src_pos and dst_pos.
struct DecodeBuffers {
  const u8* src;
  u32 src_pos;
  u32 src_len;
  u8* dst;
  u32 dst_pos;
  u32 dst_len;  // all ones in the one-shot call: the output never counts as full
};
static_assert(sizeof(void*) != 4 || sizeof(DecodeBuffers) == 24);
static_assert(sizeof(void*) != 4 || offsetof(DecodeBuffers, dst) == 12);
static_assert(sizeof(void*) != 4 || offsetof(DecodeBuffers, dst_len) == 20);

using DecodeStatus = u32;
inline constexpr DecodeStatus status_progress = 0;
inline constexpr DecodeStatus status_end = 1;
inline constexpr DecodeStatus status_check_unverifiable = 2;  // produced by no step
inline constexpr DecodeStatus status_out_of_memory = 3;
inline constexpr DecodeStatus status_dict_limit = 4;
inline constexpr DecodeStatus status_bad_magic = 5;
inline constexpr DecodeStatus status_unsupported = 6;
inline constexpr DecodeStatus status_corrupt = 7;
inline constexpr DecodeStatus status_stalled = 8;

using DecoderMode = u32;
inline constexpr DecoderMode mode_one_shot = 0;      // the output buffer is the dictionary
inline constexpr DecoderMode mode_fixed_window = 1;  // caller's window, never replaced
inline constexpr DecoderMode mode_grow = 2;          // heap window, replaced when too small

inline constexpr u32 unbounded_output = 0xffffffff;
