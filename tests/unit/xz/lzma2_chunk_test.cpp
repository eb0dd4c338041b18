// The LZMA2 chunk decoder on its own: control bytes, sizes, properties,
// chunk ends and the carry.
#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

// Drives lzma2_decode_chunks directly, without the block and stream layers around it. The fixture
// opens a one-shot stream only to borrow its Lzma2Decoder, and run feeds that decoder one piece of
// chunk data. Decoder state lasts from one run to the next, so a test that wants a fresh start
// calls lzma2_reset in between. Tests then compare the status, the output and the decoder's own
// fields, such as the sizes left, the chunk state and the carry.
class Lzma2Test : public BootHeapTest {
 protected:
  void SetUp() override {
    // Must come first, because xz_stream_open takes its records from the heap set up here.
    BootHeapTest::SetUp();
    stream = xz_stream_open(mode_one_shot, 0);
    d = stream->lzma2;
    ASSERT_EQ(lzma2_reset(d, 16), status_progress);
  }
  void TearDown() override { xz_stream_close(stream); }

  DecodeStatus run(const Bytes& data, size_t out_size = 4096) {
    in = data;
    // dst_len is unbounded_output below and does not limit writing to out, so out_size must cover
    // all that the data can produce. The 0xcc fill makes bytes that were never written stand out.
    out.assign(out_size, 0xcc);
    b = DecodeBuffers{in.data(), 0, static_cast<u32>(in.size()), out.data(), 0, unbounded_output};
    return lzma2_decode_chunks(d, &b);
  }
  Bytes produced() const { return Bytes(out.begin(), out.begin() + b.dst_pos); }

  XzStreamDecoder* stream;
  // Belongs to stream and is gone once TearDown closes it.
  Lzma2Decoder* d;
  Bytes in, out;
  DecodeBuffers b;
};

// A small LZMA chunk with properties, and the bytes it decodes to.
struct Written {
  Bytes data;
  Bytes plain;
  u8 props;
};
// The plain text is "abcabcabcabz", 12 bytes: the match of length 6 at distance 3 overlaps its own
// output. finish comes first in the braces, which are evaluated left to right.
Written some_symbols(u32 lc = 3, u32 lp = 0, u32 pb = 2) {
  LzmaWriter w(lc, lp, pb);
  for (u8 c : {'a', 'b', 'c', 'a', 'b'}) w.literal(c);
  w.match(3, 6);
  w.literal('z');
  return {w.finish(), w.plain(), w.props()};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

struct ControlCase {
  const char* name;
  Bytes data;
  DecodeStatus status;
};

std::vector<ControlCase> control_cases() {
  Written w = some_symbols();
  // Control 0x01 is a stored chunk that resets the dictionary; its size field holds the size less
  // one, so 0 means one byte.
  Bytes stored_x = {0x01, 0x00, 0x00, 'x'};
  // The same symbols behind the stored byte 'x', which they then see.
  LzmaWriter after_x;
  // Puts 'x' in the writer's history so that its contexts and distances match the decoder's. The
  // writer counts it as output, hence the plain().size() - 1 in the chunk header below.
  after_x.stored({'x'});
  for (u8 c : {'a', 'b', 'x', 'a'}) after_x.literal(c);
  after_x.match(4, 6);
  Bytes after_x_data = after_x.finish();
  // The first chunk must reset the dictionary, which controls below 0xe0 other than 0x01 do not.
  // 0xa0 after a stored chunk fails because no properties are set yet, while 0xc0 brings them.
  // Properties go up to (4 * 5 + 4) * 9 + 8 = 224, and 13 means lc 4 with lp 1, above the allowed
  // sum of 4. A compressed size of 4 cannot hold the range coder's five first bytes.
  return {
      {"end_marker_only", {0x00}, status_end},
      {"stored_without_reset_first", {0x02, 0x00, 0x00, 'x', 0x00}, status_corrupt},
      {"lzma_0x80_first", cat({lzma_chunk(0x80, static_cast<u32>(w.plain.size()), w.data, 0), {0x00}}), status_corrupt},
      {"lzma_0xc0_first", cat({lzma_chunk(0xc0, static_cast<u32>(w.plain.size()), w.data, w.props), {0x00}}),
       status_corrupt},
      {"lzma_0xdf_first", {0xdf, 0, 0, 0, 4, 0x5d, 0, 0, 0, 0, 0}, status_corrupt},
      {"stored_reset_then_0xa0", cat({stored_x, lzma_chunk(0xa0, static_cast<u32>(w.plain.size()), w.data, 0)}),
       status_corrupt},
      {"stored_reset_then_0xc0",
       cat({stored_x, lzma_chunk(0xc0, static_cast<u32>(after_x.plain().size() - 1), after_x_data, after_x.props()),
            {0x00}}),
       status_end},
      {"control_0x03", cat({stored_x, {0x03}}), status_corrupt},
      {"control_0x7f", cat({stored_x, {0x7f}}), status_corrupt},
      {"properties_225", {0xe0, 0, 0, 0, 9, 225, 0, 0, 0, 0, 0}, status_corrupt},
      {"properties_lc4_lp1", {0xe0, 0, 0, 0, 9, 13, 0, 0, 0, 0, 0}, status_corrupt},
      {"compressed_size_4", {0xe0, 0, 0, 0, 3, 0x5d, 0, 0, 0, 0, 0}, status_corrupt},
  };
}

class Lzma2ControlTest : public Lzma2Test, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(Lzma2ControlTest, GivesItsStatus) { EXPECT_EQ(run(GetParam().data), GetParam().status); }

INSTANTIATE_TEST_SUITE_P(Chunks, Lzma2ControlTest, ::testing::ValuesIn(control_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A chunk 0x80 goes on with the model of the chunk before, under its own
// range-coder start; 0xa0 starts the model over.
TEST_F(Lzma2Test, LaterChunksKeepOrResetTheState) {
  for (u8 second_control : {0x80, 0xa0}) {
    ASSERT_EQ(lzma2_reset(d, 16), status_progress);
    LzmaWriter w;
    for (u8 c : {'o', 'n', 'e', ' '}) w.literal(c);
    w.match(4, 8);
    Bytes first = w.finish();
    // Taken before more symbols are written, since plain() keeps growing over both chunks: 12
    // bytes now, 18 at the end, so the second chunk declares 6.
    size_t first_size = w.plain().size();
    // The writer must forget its model just where 0xa0 makes the decoder do so, or the two would
    // disagree on every later probability.
    if (second_control == 0xa0) w.reset_state();
    w.literal('!');
    w.match(6, 5);
    Bytes second = w.finish();
    Bytes data = cat({lzma_chunk(0xe0, static_cast<u32>(first_size), first, w.props()),
                      lzma_chunk(second_control, static_cast<u32>(w.plain().size() - first_size), second, 0), {0x00}});
    EXPECT_EQ(run(data), status_end) << int(second_control);
    EXPECT_EQ(produced(), w.plain()) << int(second_control);
  }
}

TEST_F(Lzma2Test, EndMarkerGivesNoOutput) {
  EXPECT_EQ(run({0x00}), status_end);
  EXPECT_EQ(b.dst_pos, 0u);
  EXPECT_EQ(b.src_pos, 1u);
}

TEST_F(Lzma2Test, PropertiesByteFields) {
  Written w = some_symbols();
  // The byte is (pb * 5 + lp) * 9 + lc, here (2 * 5 + 0) * 9 + 3 = 93. The decoder keeps lp and pb
  // as masks, so pb 2 becomes 3.
  ASSERT_EQ(w.props, 0x5d);
  EXPECT_EQ(run(cat({lzma_chunk(0xe0, static_cast<u32>(w.plain.size()), w.data, w.props), {0x00}})), status_end);
  EXPECT_EQ(d->lc, 3u);
  EXPECT_EQ(d->lp_mask, 0u);
  EXPECT_EQ(d->pb_mask, 3u);
  EXPECT_EQ(produced(), w.plain);
}

TEST_F(Lzma2Test, CornerPropertiesDecode) {
  Written w = some_symbols(0, 4, 4);
  // (4 * 5 + 4) * 9 + 0 = 216, with both masks at their largest, 15.
  ASSERT_EQ(w.props, 216);
  EXPECT_EQ(run(cat({lzma_chunk(0xe0, static_cast<u32>(w.plain.size()), w.data, w.props), {0x00}})), status_end);
  EXPECT_EQ(d->lp_mask, 15u);
  EXPECT_EQ(d->pb_mask, 15u);
  EXPECT_EQ(produced(), w.plain);
}

TEST_F(Lzma2Test, LargestSizes) {
  // An LZMA chunk header 0xff ff ff: 2,097,152 bytes to produce.
  EXPECT_EQ(run({0xff, 0xff, 0xff, 0x00, 0x10}), status_progress);
  // The control's low five bits are the top of the size less one: 0x1fffff + 1 = 2,097,152. The
  // compressed size is 0x0010 + 1 = 17.
  EXPECT_EQ(d->chunk_usize_left, 2'097'152u);
  EXPECT_EQ(d->chunk_csize_left, 17u);
  EXPECT_EQ(d->chunk_state, chunk_props);
  ASSERT_EQ(lzma2_reset(d, 16), status_progress);
  // A stored chunk of 0xff ff: 65,536 bytes.
  EXPECT_EQ(run({0x01, 0xff, 0xff}), status_progress);
  EXPECT_EQ(d->chunk_csize_left, 65'536u);
  EXPECT_EQ(d->chunk_state, chunk_stored_data);
}

TEST_F(Lzma2Test, Control0x9fAfterAChunkTakesTheLargestSize) {
  Written w = some_symbols();
  EXPECT_EQ(run(cat({lzma_chunk(0xe0, static_cast<u32>(w.plain.size()), w.data, w.props), {0x9f, 0xff, 0xff, 0x00, 0x10}})),
            status_progress);
  EXPECT_EQ(d->chunk_usize_left, 2'097'152u);
  // 0x9f carries no properties byte, so the range coder's first bytes come next, where 0xff above
  // still waits for its properties.
  EXPECT_EQ(d->chunk_state, chunk_rc_init);
}

TEST_F(Lzma2Test, ChunkEndFaults) {
  Written w = some_symbols();
  // A range coder that does not end at 0.
  Bytes damaged = w.data;
  damaged.back() ^= 0x01;
  EXPECT_EQ(run(cat({lzma_chunk(0xe0, static_cast<u32>(w.plain.size()), damaged, w.props), {0x00}})), status_corrupt);
  // A last match that runs past the chunk's uncompressed end.
  ASSERT_EQ(lzma2_reset(d, 16), status_progress);
  // The chunk declares 9 bytes instead of 12. After five literals only four of the match's six
  // bytes fit, so two stay pending at the chunk's end, which is a fault and not a pause.
  EXPECT_EQ(run(cat({lzma_chunk(0xe0, static_cast<u32>(w.plain.size() - 3), w.data, w.props), {0x00}})),
            status_corrupt);
  EXPECT_NE(d->pending_len, 0u);
  // Compressed bytes left over at the chunk's end.
  ASSERT_EQ(lzma2_reset(d, 16), status_progress);
  Bytes longer = w.data;
  // The header's compressed size counts the extra byte, so the symbols end with input still owed
  // to the chunk.
  longer.push_back(0);
  EXPECT_EQ(run(cat({lzma_chunk(0xe0, static_cast<u32>(w.plain.size()), longer, w.props), {0x00}})),
            status_corrupt);
}

TEST_F(Lzma2Test, InputEndingAnywhereInsideAChunkIsProgress) {
  Written w = some_symbols();
  Bytes whole = cat({lzma_chunk(0xe0, static_cast<u32>(w.plain.size()), w.data, w.props), {0x00}});
  // The last n is whole.size() - 2, one byte short of the complete chunk, so the input always ends
  // inside it. The reset drops what the previous round left half done.
  for (size_t n = 1; n + 1 < whole.size(); ++n) {
    ASSERT_EQ(lzma2_reset(d, 16), status_progress);
    EXPECT_EQ(run(Bytes(whole.begin(), whole.begin() + n)), status_progress) << n;
  }
}

// Fewer than 21 bytes of a chunk that goes on: they wait in the carry.
TEST_F(Lzma2Test, ShortTailWaitsInTheCarry) {
  LzmaWriter w;
  for (int i = 0; i < 400; ++i) w.literal(static_cast<u8>(i * 37));
  Bytes data = w.finish();
  ASSERT_GT(data.size(), 60u);
  Bytes chunk = lzma_chunk(0xe0, static_cast<u32>(w.plain().size()), data, w.props());
  // The six header bytes are the control, two for each size and the properties. The cut at 23
  // leaves 12 data bytes, too few to decode from directly.
  const size_t header = 6, cut = header + 5 + 12;  // init bytes plus 12 data bytes
  EXPECT_EQ(run(Bytes(chunk.begin(), chunk.begin() + cut)), status_progress);
  // Bytes in the carry count as read, so the caller must not pass them again.
  EXPECT_EQ(b.src_pos, cut);
  EXPECT_EQ(d->carry_size, 12u);
  EXPECT_EQ(b.dst_pos, 0u);
}

// A chunk whose whole data fit the carry is decoded from it, zeros behind.
TEST_F(Lzma2Test, WholeChunkInTheCarryDecodes) {
  LzmaWriter w;
  for (u8 c : {'o', 'k'}) w.literal(c);
  Bytes data = w.finish();
  ASSERT_LT(data.size(), 21u);
  EXPECT_EQ(run(cat({lzma_chunk(0xe0, 2, data, w.props()), {0x00}})), status_end);
  EXPECT_EQ(produced(), w.plain());
  // The five range coder start bytes never enter the carry, so the chunk's data end at size - 5.
  // Zeros from there on keep stale bytes out of any read past the end.
  const size_t n = data.size() - 5;
  for (size_t i = n; i < sizeof d->carry; ++i) EXPECT_EQ(d->carry[i], 0) << i;
}

TEST_F(Lzma2Test, DictionaryProperty) {
  EXPECT_EQ(lzma2_reset(d, 40), status_unsupported);
  EXPECT_EQ(lzma2_reset(d, 39), status_progress);
  // Sizes follow (2 | (p & 1)) << (p / 2 + 11): 39 gives 3 << 30, 0 gives 2 << 11 = 4096 and 1
  // gives 3 << 11 = 6144. One-shot mode accepts 3 GiB here without taking a window of that size
  // from the heap.
  EXPECT_EQ(d->window.dict_size, 3u << 30);
  EXPECT_EQ(lzma2_reset(d, 0), status_progress);
  EXPECT_EQ(d->window.dict_size, 4096u);
  EXPECT_EQ(lzma2_reset(d, 1), status_progress);
  EXPECT_EQ(d->window.dict_size, 6144u);
  EXPECT_EQ(lzma2_reset(d, 0x1a), status_progress);
  EXPECT_EQ(d->window.dict_size, 32u << 20);
}

}  // namespace
}  // namespace xz
