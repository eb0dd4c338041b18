#include "xz/branch_filter.hpp"

#include <string.h>

#include "xz/decoder_variant.hpp"

namespace xz {
namespace {
inline constexpr u8 bl_always = 0xeb;  // byte 3 of a BL with condition AL
inline constexpr u32 arm_pc_ahead = 8;  // a BL's offset counts from its address + 8
}  // namespace

void branch_filter_reset(BranchFilter* f) {
  f->filter_id = arm_branch_filter_id;
  f->inner_status = status_progress;
  f->stream_offset = 0;
  f->held_converted = 0;
  f->held_size = 0;
}

namespace {
inline void convert_group(u8* p, u32 at) {
  u32 target = static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16;
  u32 offset = ((target << 2) - at) >> 2;
  p[0] = static_cast<u8>(offset);
  p[1] = static_cast<u8>(offset >> 8);
  p[2] = static_cast<u8>(offset >> 16);
}
}  // namespace

u32 arm_branch_convert(const BranchFilter* f, u8* buf, u32 size) {
  const u32 whole = size & ~3u;
  // at - p: the address a BL at p counts from, less p itself.
  const uintptr_t bias = f->stream_offset + arm_pc_ahead - reinterpret_cast<uintptr_t>(buf);
  u8* p = buf;
  u8* const end = buf + whole;
  if constexpr (decoder_variant.branch_filter_by_select) {
    // Where the variant says so (x86-64: vector units standard), every
    // group is converted and kept or not by a select, so that no branch
    // depends on the data (a BL comes about one word in ten, at no pattern a
    // predictor follows) and the compiler makes vectors of the loop. The
    // words are little-endian, as on every build. The top byte drops out of
    // the shifted offset's low 24 bits, so the whole word may go into the
    // sum.
    for (; p != end; p += 4) {
      u32 word;
      memcpy(&word, p, 4);
      const u32 at = static_cast<u32>(bias + reinterpret_cast<uintptr_t>(p));
      const u32 converted = (word & 0xff000000u) | ((((word << 2) - at) >> 2) & 0x00ffffffu);
      word = (word >> 24) == bl_always ? converted : word;
      memcpy(p, &word, 4);
    }
  }
  // Four groups a round: most groups are no BL, and the test is one byte.
  u8* const rounds_end = end - ((end - p) & 15);
  for (; p != rounds_end; p += 16) {
    if (p[3] == bl_always) convert_group(p, static_cast<u32>(bias + reinterpret_cast<uintptr_t>(p)));
    if (p[7] == bl_always) convert_group(p + 4, static_cast<u32>(bias + reinterpret_cast<uintptr_t>(p + 4)));
    if (p[11] == bl_always) convert_group(p + 8, static_cast<u32>(bias + reinterpret_cast<uintptr_t>(p + 8)));
    if (p[15] == bl_always) convert_group(p + 12, static_cast<u32>(bias + reinterpret_cast<uintptr_t>(p + 12)));
  }
  for (; p != end; p += 4)
    if (p[3] == bl_always) convert_group(p, static_cast<u32>(bias + reinterpret_cast<uintptr_t>(p)));
  return whole;
}

void flush_held_output(BranchFilter* f, DecodeBuffers* b) {
  u32 room = b->dst_len - b->dst_pos;
  u32 n = f->held_converted < room ? f->held_converted : room;
  memcpy(b->dst + b->dst_pos, f->held, n);
  b->dst_pos += n;
  f->held_converted -= n;
  f->held_size -= n;
  memmove(f->held, f->held + n, f->held_size);
}

namespace {

DecodeStatus run_one_shot(BranchFilter* f, Lzma2Decoder* lzma2, DecodeBuffers* b) {
  u32 out_start = b->dst_pos;
  f->inner_status = lzma2_decode_chunks(lzma2, b);
  if (f->inner_status != status_end) return f->inner_status;
  // The whole block is in the output now: one pass converts it in place.
  f->stream_offset += arm_branch_convert(f, b->dst + out_start, b->dst_pos - out_start);
  return status_end;
}

// Multi-call: converted bytes reach the output only as whole groups; up to
// three trailing bytes wait in held until the next group is complete, and when
// the output has less room than held takes, decoding goes into held first.
DecodeStatus run_multi_call(BranchFilter* f, Lzma2Decoder* lzma2, DecodeBuffers* b) {
  if (f->held_converted > 0) {
    flush_held_output(f, b);
    if (f->held_converted > 0) return status_progress;
    if (f->inner_status == status_end) return status_end;
  }

  if (f->held_size == 0 || f->held_size < b->dst_len - b->dst_pos) {
    u32 out_start = b->dst_pos;
    memcpy(b->dst + b->dst_pos, f->held, f->held_size);
    b->dst_pos += f->held_size;
    f->inner_status = lzma2_decode_chunks(lzma2, b);
    if (f->inner_status != status_progress && f->inner_status != status_end) return f->inner_status;
    u32 r = arm_branch_convert(f, b->dst + out_start, b->dst_pos - out_start);
    f->stream_offset += r;
    if (f->inner_status == status_end) {
      f->held_size = 0;
      return status_end;
    }
    f->held_size = b->dst_pos - (out_start + r);
    b->dst_pos -= f->held_size;
    memcpy(f->held, b->dst + b->dst_pos, f->held_size);
    if (b->dst_pos + f->held_size < b->dst_len) return status_progress;
  }

  if (b->dst_pos < b->dst_len) {
    f->saved_dst = b->dst;
    f->saved_dst_pos = b->dst_pos;
    f->saved_dst_len = b->dst_len;
    b->dst = f->held;
    b->dst_pos = f->held_size;
    b->dst_len = branch_held_capacity;
    f->inner_status = lzma2_decode_chunks(lzma2, b);
    f->held_size = b->dst_pos;
    b->dst = f->saved_dst;
    b->dst_pos = f->saved_dst_pos;
    b->dst_len = f->saved_dst_len;
    if (f->inner_status != status_progress && f->inner_status != status_end) return f->inner_status;
    u32 r = arm_branch_convert(f, f->held + f->held_converted, f->held_size - f->held_converted);
    f->held_converted += r;
    f->stream_offset += r;
    if (f->inner_status == status_end) f->held_converted = f->held_size;
    flush_held_output(f, b);
    if (f->held_converted > 0) return status_progress;
  }
  return f->inner_status;
}

}  // namespace

DecodeStatus branch_filter_run(BranchFilter* f, Lzma2Decoder* lzma2, DecodeBuffers* b) {
  if (f->one_shot) return run_one_shot(f, lzma2, b);
  return run_multi_call(f, lzma2, b);
}

}  // namespace xz
