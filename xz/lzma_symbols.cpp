// The LZMA symbol loop: literals, matches and repeated matches decoded into
// the sliding window until the run limit or the input limit.
//
// This loop unpacks the whole kernel on the boot path, so it keeps the range
// coder, the window position and the LZMA state in locals and reads its input
// without bounds checks: the chunk decoder guarantees input_margin readable
// bytes from symbol_limit on, and finds out from src_pos afterwards whether a
// run read beyond its chunk. The one-shot window is the output itself and
// never wraps; the multi-call windows do, so the loop comes in two flavours.
// Where the processors want different code (xz/decoder_variant.hpp), the one
// body reads the build's variant with `if constexpr`.
#include "xz/decoder_variant.hpp"
#include "xz/lzma2_decoder.hpp"

#define TAVIK_HOT inline __attribute__((always_inline))

namespace xz {
namespace {

inline constexpr u32 range_top = 1u << 24;
inline constexpr u32 move_bits = 5;

// lz_state successors, by kind of symbol.
inline constexpr u8 state_after_literal[lz_state_count] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
inline u32 next_after_literal(u32 state) { return state_after_literal[state]; }
inline u32 next_after_match(u32 state) { return state < lz_literal_states ? 7 : 10; }
inline u32 next_after_long_rep(u32 state) { return state < lz_literal_states ? 8 : 11; }
inline u32 next_after_short_rep(u32 state) { return state < lz_literal_states ? 9 : 11; }

// Tells the compiler that a condition follows no pattern, so that it keeps
// the selects on it rather than turning them back into branches.
TAVIK_HOT bool unpredictable(bool condition) {
#if defined(__has_builtin)
#if __has_builtin(__builtin_unpredictable)
  return __builtin_unpredictable(condition);
#endif
#endif
  return condition;
}

struct Coder {
  u32 range;
  u32 code;
  const u8* in;

  TAVIK_HOT void normalize() {
    // Normalisation is rare next to the bits around it; whether the
    // compiler is told so is the variant's (xz/CMakeLists.txt keeps GCC from
    // predicating it on the ARM builds after all).
    bool refill = range < range_top;
    if constexpr (decoder_variant.refill_marked_rare) refill = __builtin_expect(refill, 0);
    if (refill) {
      range <<= 8;
      code = (code << 8) | *in++;
    }
  }

  TAVIK_HOT u32 bit(Probability* p) {
    normalize();
    u32 prob = *p;
    u32 bound = (range >> probability_bits) * prob;
    if (code < bound) {
      range = bound;
      *p = static_cast<Probability>(prob + (((1u << probability_bits) - prob) >> move_bits));
      return 0;
    }
    range -= bound;
    code -= bound;
    *p = static_cast<Probability>(prob - (prob >> move_bits));
    return 1;
  }

  // The same bit without a branch on its value, its probability `prob` (the
  // value at p) read by the caller.
  TAVIK_HOT u32 read_tree_bit(Probability* p, u32 prob) {
    normalize();
    u32 bound = (range >> probability_bits) * prob;
    bool one = unpredictable(code >= bound);
    u32 up = prob + (((1u << probability_bits) - prob) >> move_bits);
    u32 down = prob - (prob >> move_bits);
    range = one ? range - bound : bound;
    code = one ? code - bound : code;
    *p = static_cast<Probability>(one ? down : up);
    return one;
  }

  // `bits` steps down a bit tree in `probs` from `node`, which tells where
  // its probability is (probability()) and which node each bit leads to
  // (child()). No predictor guesses these bits well. With branchless_trees
  // each bit is a select and both children's probabilities are read while
  // it is decoded, off the chain from one bit to the next; elsewhere (the
  // ARM cores the boot runs on) the plain bit, which costs fewer
  // instructions.
  template <typename Node>
  TAVIK_HOT Node walk(Probability* probs, Node node, u32 bits) {
    if constexpr (!decoder_variant.branchless_trees) {
      for (u32 i = 0; i < bits; ++i) node = node.child(bit(node.probability(probs)));
      return node;
    } else {
      // The last step reads no children: they lie beyond the tree.
      Probability* p = node.probability(probs);
      u32 prob = *p;
      for (u32 i = 0; i + 1 < bits; ++i) {
        Node node0 = node.child(0);
        Node node1 = node.child(1);
        Probability* p0 = node0.probability(probs);
        Probability* p1 = node1.probability(probs);
        u32 prob0 = *p0;
        u32 prob1 = *p1;
        u32 one = read_tree_bit(p, prob);
        node = one ? node1 : node0;
        p = one ? p1 : p0;
        prob = one ? prob1 : prob0;
      }
      return node.child(read_tree_bit(p, prob));
    }
  }

  TAVIK_HOT u32 direct_bits(u32 count) {
    u32 result = 0;
    do {
      normalize();
      range >>= 1;
      // A 1 bit where code reaches the halved range: on the ARM cores a
      // compare and two conditional instructions.
      result <<= 1;
      if (code >= range) {
        code -= range;
        result += 1;
      }
    } while (--count != 0);
    return result;
  }
};

// The nodes of the trees that Coder::walk steps through.
// A bit tree (literal, length, distance slot): node n's children are 2n and
// 2n + 1, and after b bits from 1 the node less 2^b is the value.
struct TreeNode {
  u32 n;
  TAVIK_HOT Probability* probability(Probability* probs) const { return probs + n; }
  TAVIK_HOT TreeNode child(u32 b) const { return {(n << 1) + b}; }
};

// A reverse bit tree: the same nodes, the first bit the lowest of the value.
struct ReverseTreeNode {
  u32 n;
  u32 value;
  u32 depth;
  TAVIK_HOT Probability* probability(Probability* probs) const { return probs + n; }
  TAVIK_HOT ReverseTreeNode child(u32 b) const { return {(n << 1) + b, value | b << depth, depth + 1}; }
};

// A literal after a match: the bits of the byte at rep0 (`match`, shifted
// up one place a step) choose among three coders for as long as the decoded
// bits agree with them; `offset` is 0x100 while they do, 0 once they differ.
// All three are kept doubled, as byte offsets into the coder: the ARM cores'
// halfword loads take no scaled index, so an element index would cost a
// shift on every bit. The literal is the final node halved, less 0x100.
struct MatchedLiteralNode {
  u32 n2;
  u32 offset2;
  u32 match2;
  static TAVIK_HOT MatchedLiteralNode first(u32 match_byte) { return {2, 0x200, match_byte << 2}; }
  TAVIK_HOT u32 n() const { return n2 >> 1; }
  TAVIK_HOT Probability* probability(Probability* probs) const {
    return reinterpret_cast<Probability*>(reinterpret_cast<u8*>(probs) + offset2 + (match2 & offset2) + n2);
  }
  TAVIK_HOT MatchedLiteralNode child(u32 b) const {
    u32 match_bit2 = match2 & offset2;
    return {(n2 << 1) + 2 * b, b ? match_bit2 : offset2 & ~match_bit2, match2 << 1};
  }
};

TAVIK_HOT u32 tree(Coder& rc, Probability* probs, u32 bits) {
  return rc.walk(probs, TreeNode{1}, bits).n - (1u << bits);
}

TAVIK_HOT u32 reverse_tree(Coder& rc, Probability* probs, u32 bits) {
  return rc.walk(probs, ReverseTreeNode{1, 0, 0}, bits).value;
}

TAVIK_HOT u32 decode_length(Coder& rc, LengthModel& m, u32 pos_state) {
  if (rc.bit(&m.choice) == 0) return match_len_min + tree(rc, m.low[pos_state], len_low_bits);
  if (rc.bit(&m.choice2) == 0)
    return match_len_min + (1u << len_low_bits) + tree(rc, m.mid[pos_state], len_mid_bits);
  return match_len_min + (1u << len_low_bits) + (1u << len_mid_bits) + tree(rc, m.high, len_high_bits);
}

// Asks the memory system early for a match's source, `dist` bytes (less the
// four align bits still to come) behind `at`: a far source is not in the
// caches. Only a hint, harmless for a distance beyond the window, so the
// address is formed as a number. Where each instruction counts, no hint.
TAVIK_HOT void prefetch_source(const u8* at, u32 dist) {
  if constexpr (decoder_variant.prefetch_sources)
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) - dist - 16));
}

// The distance of a fresh match, minus one, from the decoded length.
// `at` is the window's write position: a far source is asked for before
// the last four bits are decoded.
TAVIK_HOT u32 decode_distance(Coder& rc, Lzma2Decoder* s, u32 len, const u8* at) {
  u32 len_state = (len < match_len_min + dist_length_states ? len : match_len_min + dist_length_states - 1) -
                  match_len_min;
  u32 slot = tree(rc, s->prob_dist_slot[len_state], dist_slot_bits);
  if (slot < dist_model_start) return slot;
  u32 footer = (slot >> 1) - 1;
  u32 dist = (2 | (slot & 1)) << footer;
  if (slot < dist_model_end) return dist + reverse_tree(rc, s->prob_dist_mid + dist - slot - 1, footer);
  dist += rc.direct_bits(footer - dist_align_bits) << dist_align_bits;
  prefetch_source(at, dist);
  return dist + reverse_tree(rc, s->prob_dist_align, dist_align_bits);
}

// Bytes moved at once by the flat window's copy where a match allows it.
inline constexpr u32 wide_copy = 16;

// Window access. The flat window (one-shot) is the output buffer itself:
// positions never wrap and every position below pos holds data.
struct FlatWindow {
  static constexpr bool flat = true;
  static inline u8 previous_byte(const u8* base, u32 pos, u32, u32) { return pos ? base[pos - 1] : 0; }
  static inline u8 match_byte(const u8* base, u32 pos, u32, u32 rep0) { return base[pos - rep0 - 1]; }
  // room: bytes from pos to the run limit. Bytes between the match's end and
  // the run limit are written again by this run before anything reads them,
  // so a copy may run over into them.
  static TAVIK_HOT u32 copy(u8* base, u32 pos, u32 n, u32 room, u32, u32 rep0) {
    u8* out = base + pos;
    const u8* from = out - rep0 - 1;
    u8* end = out + n;
    // A match closer than its length repeats its own output. A source at
    // least a word back can move a word at a time, since each word it reads
    // has been written before; only where unaligned words are cheap.
    if constexpr (decoder_variant.wide_match_copy) {
      if (rep0 >= wide_copy - 1 && room >= n + wide_copy) {
        do {
          u8 word[wide_copy];
          __builtin_memcpy(word, from, wide_copy);
          __builtin_memcpy(out, word, wide_copy);
          out += wide_copy;
          from += wide_copy;
        } while (out < end);
        return pos + n;
      }
    }
    if constexpr (decoder_variant.aligned_word_copy) {
      // A distance of whole words, the rule in A32 code, keeps source and
      // destination at one alignment: the bytes up to out's first word
      // boundary go one by one (three, some of them written again after),
      // then aligned words. Each word read lies behind out, so written
      // before.
      if (((rep0 + 1) & 3) == 0 && room >= n + 3) {
        const u32 head = -reinterpret_cast<uintptr_t>(out) & 3;
        if (head != 0) {
          out[0] = from[0];
          out[1] = from[1];
          out[2] = from[2];
          out += head;
          from += head;
        }
        while (out < end) {
          u32 word;
          __builtin_memcpy(&word, __builtin_assume_aligned(from, 4), 4);
          __builtin_memcpy(__builtin_assume_aligned(out, 4), &word, 4);
          out += 4;
          from += 4;
        }
        return pos + n;
      }
    }
    // Rounds of bytes, each read after the one before it is written, so
    // that any distance works; a round may run over, as above.
    if (room >= n + 7) {
      do {
        out[0] = from[0];
        out[1] = from[1];
        out[2] = from[2];
        out[3] = from[3];
        out[4] = from[4];
        out[5] = from[5];
        out[6] = from[6];
        out[7] = from[7];
        out += 8;
        from += 8;
      } while (out < end);
      return pos + n;
    }
    while (out != end) *out++ = *from++;
    return pos + n;
  }
};

struct RingWindow {
  static constexpr bool flat = false;
  static inline u8 previous_byte(const u8* base, u32 pos, u32 capacity, u32 filled) {
    if (filled == 0) return 0;
    return base[(pos ? pos : capacity) - 1];
  }
  static inline u8 match_byte(const u8* base, u32 pos, u32 capacity, u32 rep0) {
    u32 at = pos - rep0 - 1;
    if (rep0 >= pos) at += capacity;
    return base[at];
  }
  static inline u32 copy(u8* base, u32 pos, u32 n, u32, u32 capacity, u32 rep0) {
    u32 from = pos - rep0 - 1;
    if (rep0 >= pos) from += capacity;
    while (n-- != 0) {
      base[pos++] = base[from++];
      if (from == capacity) from = 0;
    }
    return pos;
  }
};

// The hot values live in locals; what the loop needs only now and then (the
// older distances, the literal and position parameters, the dictionary size)
// stays in the record, so that the processor's registers hold the rest.
template <typename Window>
bool decode_symbols(Lzma2Decoder* s) {
  Coder rc{s->rc.range, s->rc.code, s->rc.src + s->rc.src_pos};
  const u8* const in_limit = s->rc.src + s->rc.symbol_limit;
  u8* const base = s->window.base;
  const u32 stop = s->window.stop;
  const u32 capacity = s->window.capacity;
  u32 pos = s->window.pos;
  u32 filled = s->window.filled;  // the flat window's is pos itself
  u32 rep0 = s->rep0;
  u32 state = s->lz_state;
  u32 len = s->pending_len;
  bool ok = true;
  const u32 literal_mask = ((s->lp_mask + 1) << 8) - (0x100u >> s->lc);
  // Where the variant says so, the flat window keeps the byte behind pos at
  // hand, taken after a match from the match's source rather than from the
  // bytes just stored, so that the next literal need not wait for the copy
  // to finish.
  constexpr bool track_previous = Window::flat && decoder_variant.previous_byte_kept;
  u32 previous = 0;

  // A match cut by the previous run's limit is finished first.
  if (len != 0 && pos < stop) {
    u32 n = stop - pos < len ? stop - pos : len;
    pos = Window::copy(base, pos, n, stop - pos, capacity, rep0);
    len -= n;
    if (!Window::flat && pos > filled) filled = pos;
  }

  if (track_previous && pos != 0) previous = base[pos - 1];

  while (pos < stop && rc.in <= in_limit) {
    u32 pos_state = pos & s->pb_mask;
    if (rc.bit(&s->prob_is_match[state][pos_state]) == 0) {
      u32 prev = track_previous ? previous : Window::previous_byte(base, pos, capacity, filled);
      // The coder ((pos & lp_mask) << lc) + (prev >> (8 - lc)), times 256, in
      // one mask: pos's low lp bits sit above prev's high lc bits.
      u32 coder_x256 = (((pos << 8) + prev) & literal_mask) << s->lc;
      Probability* probs = s->prob_literal + 3 * coder_x256;
      u32 node;
      if (state < lz_literal_states) {
        node = rc.walk(probs, TreeNode{1}, 8).n;
      } else {
        u32 match = Window::match_byte(base, pos, capacity, rep0);
        node = rc.walk(probs, MatchedLiteralNode::first(match), 8).n();
      }
      base[pos++] = static_cast<u8>(node);
      if (track_previous) previous = node & 0xff;
      if (!Window::flat && pos > filled) filled = pos;
      state = next_after_literal(state);
      continue;
    }

    if (rc.bit(&s->prob_is_rep[state]) == 0) {
      s->rep3 = s->rep2;
      s->rep2 = s->rep1;
      s->rep1 = rep0;
      state = next_after_match(state);
      len = decode_length(rc, s->match_len_model, pos_state);
      rep0 = decode_distance(rc, s, len, base + pos);
    } else if (rc.bit(&s->prob_rep_g0[state]) == 0) {
      if (rc.bit(&s->prob_rep0_long[state][pos_state]) == 0) {
        state = next_after_short_rep(state);
        len = 1;
      } else {
        state = next_after_long_rep(state);
        len = decode_length(rc, s->rep_len_model, pos_state);
      }
    } else {
      u32 dist;
      if (rc.bit(&s->prob_rep_g1[state]) == 0) {
        dist = s->rep1;
      } else {
        if (rc.bit(&s->prob_rep_g2[state]) == 0) {
          dist = s->rep2;
        } else {
          dist = s->rep3;
          s->rep3 = s->rep2;
        }
        s->rep2 = s->rep1;
      }
      s->rep1 = rep0;
      rep0 = dist;
      prefetch_source(base + pos, dist);
      state = next_after_long_rep(state);
      len = decode_length(rc, s->rep_len_model, pos_state);
    }

    // Every match, before its first byte: within what the window holds and
    // within the block's dictionary. A distance of all ones lands here too.
    if (rep0 >= (Window::flat ? pos : filled) || rep0 >= s->window.dict_size) {
      ok = false;
      break;
    }
    u32 n = stop - pos < len ? stop - pos : len;
    pos = Window::copy(base, pos, n, stop - pos, capacity, rep0);
    // The last byte copied, as its source holds it.
    if (track_previous) previous = base[pos - rep0 - 2];
    len -= n;
    if (!Window::flat && pos > filled) filled = pos;
  }

  rc.normalize();
  s->rc.range = rc.range;
  s->rc.code = rc.code;
  s->rc.src_pos = static_cast<u32>(rc.in - s->rc.src);
  s->window.pos = pos;
  if (Window::flat) filled = pos > filled ? pos : filled;
  s->window.filled = filled;
  s->rep0 = rep0;
  s->lz_state = state;
  s->pending_len = len;
  return ok;
}

}  // namespace

bool lzma_decode_symbols(Lzma2Decoder* s) {
  if (s->window.mode == mode_one_shot) return decode_symbols<FlatWindow>(s);
  return decode_symbols<RingWindow>(s);
}

}  // namespace xz
