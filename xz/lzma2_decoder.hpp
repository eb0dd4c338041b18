// The LZMA2 decoder record: range decoder, sliding window, chunk fields, LZMA
// state and probability model, and the carry buffer. One record serves every
// block of a stream; the chunk decoder (lzma2_chunks.cpp) drives the symbol
// loop (lzma_symbols.cpp) over it.
#pragma once
#include "include/types.hpp"
#include "xz/xz_decompress.hpp"

namespace xz {

struct RangeDecoder {
  u32 range;         // at least 2^24 between runs
  u32 code;
  u32 warmup_bytes;  // initialisation bytes still to read (5 after a reset)
  const u8* src;     // the caller's input or the carry
  u32 src_pos;
  u32 symbol_limit;  // a symbol starts only while src_pos is at most this
};

struct SlidingWindow {
  u8* base;       // one-shot: the output position at the last window reset
  u32 flushed;    // handed to the output up to here
  u32 pos;        // write position
  u32 filled;     // largest pos since the window reset
  u32 stop;       // write limit of the current run
  u32 capacity;   // one-shot: rest of the output; multi-call: dict_size
  u32 dict_size;
  u32 dict_ceiling;
  u32 alloc_size;  // mode_grow: size of the heap block at base
  DecoderMode mode;
};

using Probability = u16;
inline constexpr u32 probability_bits = 11;
inline constexpr Probability probability_initial = 1u << (probability_bits - 1);

inline constexpr u32 lz_state_count = 12;
inline constexpr u32 lz_literal_states = 7;  // states below this follow a literal
inline constexpr u32 pos_states_max = 16;
inline constexpr u32 dist_length_states = 4;
inline constexpr u32 dist_slot_bits = 6;
inline constexpr u32 dist_model_start = 4;
inline constexpr u32 dist_model_end = 14;
inline constexpr u32 full_distances = 128;
inline constexpr u32 dist_align_bits = 4;
inline constexpr u32 literal_coder_size = 0x300;
inline constexpr u32 literal_coders_max = 16;
inline constexpr u32 len_low_bits = 3;
inline constexpr u32 len_mid_bits = 3;
inline constexpr u32 len_high_bits = 8;
inline constexpr u32 match_len_min = 2;

struct LengthModel {
  Probability choice;
  Probability choice2;
  Probability low[pos_states_max][1u << len_low_bits];
  Probability mid[pos_states_max][1u << len_mid_bits];
  Probability high[1u << len_high_bits];
};
static_assert(sizeof(LengthModel) == 514 * sizeof(Probability));

// Chunk states, numbered as the record stores them.
enum class ChunkState : u32 {
  chunk_control = 0,
  chunk_usize_mid = 1,
  chunk_usize_low = 2,
  chunk_csize_high = 3,
  chunk_csize_low = 4,
  chunk_props = 5,
  chunk_rc_init = 6,
  chunk_lzma_data = 7,
  chunk_stored_data = 8,
};
using enum ChunkState;
static_assert(sizeof(ChunkState) == 4);

// At least this many bytes are readable from symbol_limit on whenever the
// symbol loop runs: one symbol reads at most 20, the final normalisation one.
inline constexpr u32 input_margin = 21;
inline constexpr u32 carry_fill_max = 2 * input_margin;
inline constexpr u32 carry_capacity = 3 * input_margin;

struct Lzma2Decoder {
  RangeDecoder rc;
  SlidingWindow window;

  ChunkState chunk_state;
  ChunkState after_header_state;
  u32 chunk_usize_left;
  u32 chunk_csize_left;
  u8 awaiting_window_reset;
  u8 awaiting_props;

  u32 rep0, rep1, rep2, rep3;  // distances minus one, rep0 the newest
  u32 lz_state;
  u32 pending_len;
  u32 lc;
  u32 lp_mask;
  u32 pb_mask;

  // The probability model, in one run so that a state reset is one sweep.
  Probability prob_is_match[lz_state_count][pos_states_max];
  Probability prob_is_rep[lz_state_count];
  Probability prob_rep_g0[lz_state_count];
  Probability prob_rep_g1[lz_state_count];
  Probability prob_rep_g2[lz_state_count];
  Probability prob_rep0_long[lz_state_count][pos_states_max];
  Probability prob_dist_slot[dist_length_states][1u << dist_slot_bits];
  Probability prob_dist_mid[full_distances - dist_model_end];
  Probability prob_dist_align[1u << dist_align_bits];
  LengthModel match_len_model;
  LengthModel rep_len_model;
  // 16 coders of 0x300 in a row; kept as one run so that a coder's start is
  // plain arithmetic on it.
  Probability prob_literal[literal_coders_max * literal_coder_size];

  u32 carry_size;  // at most 20 between calls
  u8 carry[carry_capacity];
};

inline constexpr u32 probability_count = 14134;
static_assert(offsetof(Lzma2Decoder, prob_literal) + sizeof(Lzma2Decoder::prob_literal) -
                  offsetof(Lzma2Decoder, prob_is_match) ==
              probability_count * sizeof(Probability));
static_assert(sizeof(void*) != 4 || sizeof(RangeDecoder) == 24);
static_assert(sizeof(void*) != 4 || sizeof(SlidingWindow) == 40);
static_assert(sizeof(void*) != 4 || offsetof(Lzma2Decoder, chunk_state) == 64);
static_assert(sizeof(void*) != 4 || offsetof(Lzma2Decoder, rep0) == 84);
static_assert(sizeof(void*) != 4 || offsetof(Lzma2Decoder, prob_is_match) == 120);
static_assert(sizeof(void*) != 4 || offsetof(Lzma2Decoder, carry_size) == 120 + 2 * probability_count);
static_assert(sizeof(void*) != 4 || sizeof(Lzma2Decoder) == 120 + 2 * probability_count + 4 + 64);

// Sets the decoder up for a new block from its LZMA2 property byte.
[[nodiscard]] DecodeStatus lzma2_reset(Lzma2Decoder* s, u8 props);

// Decodes chunks as far as input and output room allow: status_end at the
// end-of-data control byte, status_progress for more input or room,
// status_corrupt for any fault of the data.
[[nodiscard]] DecodeStatus lzma2_decode_chunks(Lzma2Decoder* s, DecodeBuffers* b);

// Resets the LZMA state, every probability and the range decoder.
void lzma_state_reset(Lzma2Decoder* s);
void range_reset(RangeDecoder* rc);

// The symbol loop: decodes from rc.src at rc.src_pos into the window up to
// window.stop, starting symbols while rc.src_pos <= rc.symbol_limit. Fails
// only for a match distance beyond the filled window or the dictionary.
[[nodiscard]] bool lzma_decode_symbols(Lzma2Decoder* s);

}  // namespace xz
