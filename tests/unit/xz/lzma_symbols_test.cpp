// The LZMA symbol loop, fed symbols chosen by hand through the test writer:
// literals, matches and repeated matches, lengths, distance slots and the
// distance checks.
#include <functional>

#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

struct SymbolCase {
  const char* name;
  std::function<void(LzmaWriter&)> script;
  bool valid;
};

void text(LzmaWriter& w, const char* s) {
  while (*s) w.literal(static_cast<u8>(*s++));
}

std::vector<SymbolCase> symbol_cases() {
  return {
      {"literals_after_reset", [](LzmaWriter& w) { text(w, "abcdefgh"); }, true},
      {"short_rep_first", [](LzmaWriter& w) { w.short_rep(); }, false},
      {"match_first", [](LzmaWriter& w) { w.match(1, 2); }, false},
      {"match_reaching_first_byte", [](LzmaWriter& w) { text(w, "abcd"); w.match(4, 3); }, true},
      {"match_before_first_byte", [](LzmaWriter& w) { text(w, "abcd"); w.match(5, 3); }, false},
      {"rep0_zero_length_10", [](LzmaWriter& w) { text(w, "q"); w.match(1, 10); }, true},
      {"matched_literal_after_match", [](LzmaWriter& w) { text(w, "abcabd"); w.match(3, 2); text(w, "xy"); }, true},
      {"matched_literal_after_short_rep", [](LzmaWriter& w) { text(w, "abab"); w.short_rep(); text(w, "c"); }, true},
      {"long_reps_from_history",
       [](LzmaWriter& w) {
         text(w, "0123456789abcdefghij");
         w.match(10, 3);
         w.match(7, 4);
         w.match(15, 2);
         w.match(3, 5);
         w.long_rep(3, 4);
         w.long_rep(2, 3);
         w.long_rep(1, 6);
         w.long_rep(0, 2);
         w.short_rep();
       },
       true},
      {"lengths_2_9_10_17_18_273",
       [](LzmaWriter& w) {
         text(w, "lengths!");
         for (u32 len : {2u, 9u, 10u, 17u, 18u, 273u}) {
           w.match(8, len);
           w.literal('.');
         }
       },
       true},
      // Every distance up to three words, at every alignment of the output
      // (each literal moves it on): copies by words must keep to the
      // distance and to the output's end.
      {"distances_1_to_12_every_alignment",
       [](LzmaWriter& w) {
         text(w, "0123456789abcdef");
         for (u32 dist = 1; dist <= 12; ++dist)
           for (u32 len : {2u, 3u, 5u, 8u, 13u, 21u}) {
             w.match(dist, len);
             w.literal(static_cast<u8>('A' + dist));
           }
         w.match(4, 11);
       },
       true},
      {"distance_slot_4_and_5",
       [](LzmaWriter& w) {
         text(w, "abcdefgh");
         w.match(5, 2);
         w.match(6, 2);
         w.match(7, 3);
         w.match(8, 3);
       },
       true},
      {"distance_slots_with_direct_bits",
       [](LzmaWriter& w) {
         for (int i = 0; i < 3000; ++i) w.literal(static_cast<u8>(i * 7 + (i >> 5)));
         for (u32 dist : {129u, 200u, 1000u, 2047u, 2048u, 2999u, 3000u}) w.match(dist, 4);
       },
       true},
      {"distance_slot_63", [](LzmaWriter& w) { text(w, "far"); w.match(0xc0000001u, 2); }, false},
      {"distance_all_ones", [](LzmaWriter& w) { text(w, "end"); w.match(0, 2); }, false},
  };
}

class SymbolTest : public BootHeapTest, public ::testing::WithParamInterface<SymbolCase> {};

TEST_P(SymbolTest, DecodesTheWrittenSymbols) {
  const SymbolCase& c = GetParam();
  LzmaWriter w;
  c.script(w);
  Bytes data = w.finish();
  Bytes lzma2 = lzma_chunk(0xe0, static_cast<u32>(w.plain().size()), data, w.props());
  lzma2.push_back(0x00);
  Bytes stream = make_stream({TestBlock{lzma2, w.plain()}});
  OneShotResult r = decode_one_shot(stream, w.plain().size());
  if (c.valid) {
    EXPECT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.out, w.plain());
  } else {
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, corrupt_text);
  }
}

INSTANTIATE_TEST_SUITE_P(Symbols, SymbolTest, ::testing::ValuesIn(symbol_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A match at the dictionary's size is refused even when the window holds it.
TEST_F(BootHeapTest, MatchBeyondTheDictionaryFails) {
  LzmaWriter w;
  for (int i = 0; i < 5000; ++i) w.literal(static_cast<u8>(i));
  w.match(4097, 3);  // rep0 4096: not below a 4 KiB dictionary
  Bytes data = w.finish();
  Bytes lzma2 = lzma_chunk(0xe0, static_cast<u32>(w.plain().size()), data, w.props());
  lzma2.push_back(0x00);
  for (u8 dict : {0, 1}) {  // 4 KiB refuses it, 6 KiB takes it
    Bytes stream = make_stream({TestBlock{lzma2, w.plain(), false, block_header({0x00, 0x21, 0x01, dict})}});
    OneShotResult r = decode_one_shot(stream, w.plain().size());
    EXPECT_EQ(r.rc, dict == 0 ? -1 : 0) << int(dict) << r.message;
  }
}

// A run that stops at once still normalises, so range is at least 2^24
// between runs.
TEST_F(BootHeapTest, RunNormalisesEvenWhenItStopsAtOnce) {
  XzStreamDecoder* s = xz_stream_open(mode_one_shot, 0);
  Lzma2Decoder* d = s->lzma2;
  lzma_state_reset(d);
  u8 window[4];
  u8 input[32] = {0x42};
  d->window = SlidingWindow{window, 0, 0, 0, 0, 4, 4096, 0, 0, mode_one_shot};
  d->pending_len = 0;
  d->lc = 3;
  d->lp_mask = 0;
  d->pb_mask = 3;
  d->rc.range = 0x00ffffff;
  d->rc.code = 0;
  d->rc.src = input;
  d->rc.src_pos = 0;
  d->rc.symbol_limit = 0;
  EXPECT_TRUE(lzma_decode_symbols(d));
  EXPECT_GE(d->rc.range, 1u << 24);
  EXPECT_EQ(d->rc.src_pos, 1u);
  EXPECT_EQ(d->rc.code, 0x42u);
  xz_stream_close(s);
}

}  // namespace

namespace {

// A match longer than the run's room stops at the run limit with the rest
// pending; the next run copies the rest before it decodes anything else.
TEST_F(BootHeapTest, MatchCutByTheRunLimitFinishesFirstInTheNextRun) {
  LzmaWriter w;
  w.literal('q');
  w.match(1, 200);
  w.literal('!');
  Bytes lzma2 = lzma_chunk(0xe0, static_cast<u32>(w.plain().size()), w.finish(), w.props());
  lzma2.push_back(0x00);
  XzStreamDecoder* s = xz_stream_open(mode_fixed_window, 4096);
  Bytes window(4096);
  xz_stream_attach_window(s, window.data());
  ASSERT_EQ(lzma2_reset(s->lzma2, 0), status_progress);
  Bytes out(300, 0);
  DecodeBuffers b{lzma2.data(), 0, static_cast<u32>(lzma2.size()), out.data(), 0, 50};
  EXPECT_EQ(lzma2_decode_chunks(s->lzma2, &b), status_progress);
  EXPECT_EQ(b.dst_pos, 50u);
  EXPECT_EQ(s->lzma2->pending_len, 151u);
  b.dst_len = 300;
  EXPECT_EQ(lzma2_decode_chunks(s->lzma2, &b), status_end);
  EXPECT_EQ(s->lzma2->pending_len, 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + b.dst_pos), w.plain());
  xz_stream_close(s);
}

}  // namespace
}  // namespace xz
