// The LZMA2 chunk decoder: chunk headers, dictionary and state resets,
// stored chunks, and the carry that lets the symbol loop read without bounds
// checks.
#include <string.h>

#include "include/boot_heap.hpp"
#include "xz/lzma2_decoder.hpp"

namespace xz {
namespace {

inline constexpr u8 props_max = 39;             // 3 GiB dictionary
inline constexpr u8 lzma_props_max = 9 * 5 * 5 - 1;  // pb 4, lp 4, lc 8
inline constexpr u32 lc_lp_max = 4;
inline constexpr u32 rc_init_bytes = 5;

inline u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// The window starts over: no byte before this point can be referenced.
void window_reset(SlidingWindow* w, DecodeBuffers* b) {
  if (w->mode == mode_one_shot) {
    w->base = b->dst + b->dst_pos;
    w->capacity = b->dst_len - b->dst_pos;
  }
  w->flushed = 0;
  w->pos = 0;
  w->stop = 0;
  w->filled = 0;
}

// Hands the bytes decoded since the last flush to the output and returns
// their number. In the one-shot mode they are already in place.
u32 window_flush(SlidingWindow* w, DecodeBuffers* b) {
  u32 n = w->pos - w->flushed;
  if (w->mode != mode_one_shot) {
    if (w->pos == w->capacity) w->pos = 0;
    memcpy(b->dst + b->dst_pos, w->base + w->flushed, n);
  }
  w->flushed = w->pos;
  b->dst_pos += n;
  return n;
}

// Returns false when the chunk is corrupt.
bool parse_lzma_props(Lzma2Decoder* s, u8 p) {
  if (p > lzma_props_max) return false;
  u32 pb = p / 45;
  u32 rest = p % 45;
  u32 lp = rest / 9;
  u32 lc = rest % 9;
  if (lc + lp > lc_lp_max) return false;
  s->lc = lc;
  s->lp_mask = (1u << lp) - 1;
  s->pb_mask = (1u << pb) - 1;
  return true;
}

// A stored chunk: its bytes go to the window and, in the multi-call modes,
// to the output as well. Returns true when the chunk is complete.
bool copy_stored(Lzma2Decoder* s, DecodeBuffers* b) {
  SlidingWindow* w = &s->window;
  while (s->chunk_csize_left > 0) {
    if (b->dst_pos == b->dst_len) return false;
    u32 n = min_u32(min_u32(w->capacity - w->pos, b->dst_len - b->dst_pos),
                    min_u32(s->chunk_csize_left, b->src_len - b->src_pos));
    s->chunk_csize_left -= n;
    memmove(w->base + w->pos, b->src + b->src_pos, n);
    w->pos += n;
    if (w->pos > w->filled) w->filled = w->pos;
    if (w->mode != mode_one_shot) {
      if (w->pos == w->capacity) w->pos = 0;
      memmove(b->dst + b->dst_pos, b->src + b->src_pos, n);
    }
    w->flushed = w->pos;
    b->dst_pos += n;
    b->src_pos += n;
    if (s->chunk_csize_left > 0 && b->src_pos == b->src_len) return false;
  }
  s->chunk_state = chunk_control;
  return true;
}

enum class Step { again, progress, corrupt };

// Decodes LZMA data of the current chunk as far as the input, the carry and
// the output room allow.
Step lzma_data_step(Lzma2Decoder* s, DecodeBuffers* b) {
  SlidingWindow* w = &s->window;
  RangeDecoder* rc = &s->rc;

  u32 room = min_u32(b->dst_len - b->dst_pos, s->chunk_usize_left);
  w->stop = room < w->capacity - w->pos ? w->pos + room : w->capacity;

  bool skip_direct = false;
  if (s->carry_size > 0 || s->chunk_csize_left == 0) {
    u32 avail = b->src_len - b->src_pos;
    u32 t = min_u32(min_u32(carry_fill_max - s->carry_size, avail), s->chunk_csize_left - s->carry_size);
    if (t != 0) memcpy(s->carry + s->carry_size, b->src + b->src_pos, t);
    u32 n = s->carry_size + t;
    if (n == s->chunk_csize_left) {
      // The carry holds the whole rest of the chunk: zeros behind it keep the
      // symbol loop's reads inside the carry.
      memset(s->carry + n, 0, carry_capacity - n);
      rc->symbol_limit = n;
    } else if (n < input_margin) {
      s->carry_size = n;
      b->src_pos += t;
      skip_direct = true;
    } else {
      rc->symbol_limit = n - input_margin;
    }
    if (!skip_direct) {
      rc->src = s->carry;
      rc->src_pos = 0;
      if (!lzma_decode_symbols(s)) return Step::corrupt;
      u32 r = rc->src_pos;
      if (r > n) return Step::corrupt;
      s->chunk_csize_left -= r;
      if (r < s->carry_size) {
        // Stopped inside the bytes carried from before: keep the rest of them;
        // the bytes copied from the input this time are still unread there.
        s->carry_size -= r;
        memmove(s->carry, s->carry + r, s->carry_size);
        skip_direct = true;
      } else {
        b->src_pos += r - s->carry_size;
        s->carry_size = 0;
      }
    }
  }

  if (!skip_direct) {
    u32 avail = b->src_len - b->src_pos;
    if (avail >= input_margin) {
      rc->src = b->src;
      rc->src_pos = b->src_pos;
      rc->symbol_limit = avail >= s->chunk_csize_left + input_margin ? b->src_pos + s->chunk_csize_left
                                                                      : b->src_len - input_margin;
      if (!lzma_decode_symbols(s)) return Step::corrupt;
      u32 used = rc->src_pos - b->src_pos;
      if (used > s->chunk_csize_left) return Step::corrupt;
      s->chunk_csize_left -= used;
      b->src_pos = rc->src_pos;
    }
    avail = b->src_len - b->src_pos;
    if (avail < input_margin) {
      u32 k = min_u32(avail, s->chunk_csize_left);
      if (k != 0) memcpy(s->carry, b->src + b->src_pos, k);
      s->carry_size = k;
      b->src_pos += k;
    }
  }

  s->chunk_usize_left -= window_flush(w, b);

  if (s->chunk_usize_left == 0) {
    if (s->chunk_csize_left != 0 || s->pending_len != 0 || rc->code != 0) return Step::corrupt;
    range_reset(rc);
    s->chunk_state = chunk_control;
    return Step::again;
  }
  if (b->dst_pos == b->dst_len) return Step::progress;
  if (b->src_pos == b->src_len && s->carry_size < s->chunk_csize_left) return Step::progress;
  return Step::again;
}

}  // namespace

void range_reset(RangeDecoder* rc) {
  rc->range = 0xffffffff;
  rc->code = 0;
  rc->warmup_bytes = rc_init_bytes;
}

void lzma_state_reset(Lzma2Decoder* s) {
  s->lz_state = 0;
  s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
  Probability* p = &s->prob_is_match[0][0];
  for (u32 i = 0; i < probability_count; ++i) p[i] = probability_initial;
  range_reset(&s->rc);
}

DecodeStatus lzma2_reset(Lzma2Decoder* s, u8 props) {
  if (props > props_max) return status_unsupported;
  SlidingWindow* w = &s->window;
  w->dict_size = (2u + (props & 1u)) << (props / 2 + 11);
  if (w->mode != mode_one_shot) {
    if (w->dict_size > w->dict_ceiling) return status_dict_limit;
    w->capacity = w->dict_size;
    if (w->mode == mode_fixed_window && w->base == nullptr) return status_out_of_memory;
    if (w->mode == mode_grow && w->dict_size > w->alloc_size) {
      w->alloc_size = w->dict_size;
      if (w->base != nullptr) heap_release(w->base);
      // Dictionaries of 2 GiB and more cannot be asked of the heap at all.
      w->base = w->dict_size > 0x7fffffffu ? nullptr : static_cast<u8*>(heap_alloc(static_cast<s32>(w->dict_size)));
      if (w->base == nullptr) {
        w->alloc_size = 0;
        return status_out_of_memory;
      }
    }
  }
  s->pending_len = 0;
  s->chunk_state = chunk_control;
  s->awaiting_window_reset = 1;
  s->carry_size = 0;
  return status_progress;
}

DecodeStatus lzma2_decode_chunks(Lzma2Decoder* s, DecodeBuffers* b) {
  while (b->src_pos < b->src_len || s->chunk_state == chunk_lzma_data) {
    switch (s->chunk_state) {
      case chunk_control: {
        u8 c = b->src[b->src_pos++];
        if (c == 0x00) return status_end;
        if (c == 0x01 || c >= 0xe0) {
          window_reset(&s->window, b);
          s->awaiting_window_reset = 0;
          s->awaiting_props = 1;
        } else if (s->awaiting_window_reset) {
          return status_corrupt;
        }
        if (c >= 0x80) {
          s->chunk_usize_left = static_cast<u32>(c & 0x1f) << 16;
          s->chunk_state = chunk_usize_mid;
          if (c >= 0xc0) {
            s->awaiting_props = 0;
            s->after_header_state = chunk_props;
          } else if (s->awaiting_props) {
            return status_corrupt;
          } else {
            s->after_header_state = chunk_rc_init;
            if (c >= 0xa0) lzma_state_reset(s);
          }
        } else {
          if (c > 0x02) return status_corrupt;
          s->after_header_state = chunk_stored_data;
          s->chunk_state = chunk_csize_high;
        }
        break;
      }
      case chunk_usize_mid:
        s->chunk_usize_left += static_cast<u32>(b->src[b->src_pos++]) << 8;
        s->chunk_state = chunk_usize_low;
        break;
      case chunk_usize_low:
        s->chunk_usize_left += static_cast<u32>(b->src[b->src_pos++]) + 1;
        s->chunk_state = chunk_csize_high;
        break;
      case chunk_csize_high:
        s->chunk_csize_left = static_cast<u32>(b->src[b->src_pos++]) << 8;
        s->chunk_state = chunk_csize_low;
        break;
      case chunk_csize_low:
        s->chunk_csize_left += static_cast<u32>(b->src[b->src_pos++]) + 1;
        s->chunk_state = s->after_header_state;
        break;
      case chunk_props:
        if (!parse_lzma_props(s, b->src[b->src_pos++])) return status_corrupt;
        lzma_state_reset(s);
        s->chunk_state = chunk_rc_init;
        [[fallthrough]];
      case chunk_rc_init:
        if (s->chunk_csize_left < rc_init_bytes) return status_corrupt;
        while (b->src_pos < b->src_len && s->rc.warmup_bytes != 0) {
          s->rc.code = (s->rc.code << 8) + b->src[b->src_pos++];
          --s->rc.warmup_bytes;
        }
        if (s->rc.warmup_bytes != 0) return status_progress;
        s->chunk_csize_left -= rc_init_bytes;
        s->chunk_state = chunk_lzma_data;
        [[fallthrough]];
      case chunk_lzma_data:
        switch (lzma_data_step(s, b)) {
          case Step::corrupt: return status_corrupt;
          case Step::progress: return status_progress;
          case Step::again: break;
        }
        break;
      case chunk_stored_data:
        if (!copy_stored(s, b)) return status_progress;
        break;
      default:
        return status_corrupt;
    }
  }
  return status_progress;
}

}  // namespace xz
