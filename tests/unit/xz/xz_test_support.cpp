/*
 * Builds xz streams field by field and runs the decoder over them, in one call or in pieces. LZMA
 * symbols go through LzmaWriter, whose finish() yields the data for lzma_chunk(); the chunks
 * become a TestBlock, and make_stream() wraps the blocks in header, index and footer. The decode
 * helpers need BootHeapTest::SetUp to have run, as it sets up the shared heap and the decoder's
 * CRC table, while the builders need neither.
 */
#include "tests/unit/xz/xz_test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/unit/support/guarded_buffer.hpp"
#include "xz/crc32.hpp"

namespace xz {
namespace {

alignas(8) u8 test_heap[0x10000];
std::string last_message;

// The callback has no context argument, so the message has to travel through a file-level string.
void remember(const char* message) { last_message = message; }

}  // namespace

u8* BootHeapTest::heap_base() { return test_heap; }

// The heap is one static array shared by the tests, so its cursor and live count are reset before
// each; blocks left by an earlier test cannot use up the room.
void BootHeapTest::SetUp() {
  heap_start = test_heap;
  heap_end = test_heap + sizeof test_heap;
  heap_cursor = nullptr;
  heap_live = 0;
  crc32_build_table();
}

// A file that cannot be opened records a failure but still returns empty bytes, so callers that
// depend on the content must check for that.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string test_name(std::string text) {
  for (char& ch : text)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return text;
}

std::string streams_dir() { return TAVIK_XZ_STREAMS; }
std::string suite_dir() { return TAVIK_XZ_SUITE; }

// On return, out holds min(capacity, keep) bytes whatever the decoder wrote, so its size says
// nothing about how much was decoded.
OneShotResult decode_one_shot(const Bytes& in, size_t capacity, size_t keep) {
  GuardedRegion room(capacity);  // the output's last byte against the guard
  u8* out = room.data();
  // The input as the image carries it: the stream, then the unpacked-size
  // word, here the output's room; copied so that nothing follows it in memory.
  Bytes src(in);
  put_le32(src, static_cast<u32>(capacity));
  // Cleared so that a message from an earlier call is not taken for this one's.
  last_message.clear();
  int rc = xz_decompress_buffer(src.data(), static_cast<u32>(src.size()), out, remember);
  OneShotResult r{rc, last_message, {}};
  r.out.assign(out, out + std::min(capacity, keep));
  return r;
}

// The piece lists are used in turn, call by call: {1, 3} offers 1, 3, 1, 3 bytes. Neither list may
// be empty, as the call number is taken modulo its size.
MultiCallResult decode_multi_call(const Bytes& in, DecoderMode mode, u32 dict_ceiling,
                                  const std::vector<u32>& in_pieces, const std::vector<u32>& out_pieces) {
  constexpr u8 canary = 0x5a;
  constexpr u32 canary_size = 64;
  MultiCallResult r{status_progress, {}, false};
  Bytes window;
  XzStreamDecoder* s = xz_stream_open(mode, dict_ceiling);
  if (s == nullptr) {
    r.status = status_out_of_memory;
    return r;
  }
  // The window belongs to this function and must live until xz_stream_close().
  if (mode == mode_fixed_window) {
    window.resize(dict_ceiling);
    xz_stream_attach_window(s, window.data());
  }
  size_t in_at = 0;
  for (size_t call = 0; r.status == status_progress; ++call) {
    u32 in_n = std::min<size_t>(in_pieces[call % in_pieces.size()], in.size() - in_at);
    u32 out_n = out_pieces[call % out_pieces.size()];
    // Fresh buffers for each call, with the input cut to the exact piece, so a decoder that relied
    // on an earlier call's buffers would show.
    Bytes src(in.begin() + in_at, in.begin() + in_at + in_n);
    Bytes dst(out_n + canary_size, canary);
    DecodeBuffers b{src.data(), 0, in_n, dst.data(), 0, out_n};
    r.status = xz_stream_decode(s, &b);
    if (b.src_pos > in_n || b.dst_pos > out_n ||
        std::any_of(dst.begin() + out_n, dst.end(), [](u8 c) { return c != canary; }))
      r.wrote_past_limit = true;
    // Bytes left unread are offered again: if 3 of 4 are taken, the next piece starts at the
    // fourth.
    in_at += b.src_pos;
    r.out.insert(r.out.end(), dst.begin(), dst.begin() + std::min(b.dst_pos, out_n));
    // Ends the loop for a decoder that reports progress forever; the caller then sees
    // status_progress.
    if (call > 100'000'000) break;
  }
  xz_stream_close(s);
  return r;
}

// Bit by bit, apart from the decoder's table: fixtures are made before any
// test has built it, and a fault in the table must not hide in both.
u32 crc32_of(const Bytes& b) {
  u32 c = 0xffffffff;
  for (u8 byte : b) {
    c ^= byte;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

void put_le32(Bytes& b, u32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes ac 02, and
// 0 a single 00.
Bytes multibyte(u64 v) {
  Bytes b;
  while (v >= 0x80) {
    b.push_back(static_cast<u8>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<u8>(v));
  return b;
}

Bytes stream_header(u8 check_id) {
  Bytes h = {0xfd, '7', 'z', 'X', 'Z', 0x00, 0x00, check_id};
  // The CRC covers the two flag bytes and leaves out the six magic bytes before them.
  put_le32(h, crc32_of(Bytes(h.begin() + 6, h.end())));
  return h;
}

Bytes block_header(const Bytes& fields) {
  Bytes h = {0};
  h.insert(h.end(), fields.begin(), fields.end());
  while ((h.size() + 4) % 4 != 0) h.push_back(0);
  // The size byte counts words less one, CRC included: four field bytes pad to 8, and 12 / 4 - 1
  // gives 2. It must be set before the CRC is taken over it.
  h[0] = static_cast<u8>((h.size() + 4) / 4 - 1);
  put_le32(h, crc32_of(h));
  return h;
}

// With no records this is four zero bytes and their CRC, 8 bytes in all, which make_stream() turns
// into a backward size of 1.
Bytes index_field(const std::vector<std::pair<u64, u64>>& records) {
  Bytes x = {0x00};
  Bytes n = multibyte(records.size());
  x.insert(x.end(), n.begin(), n.end());
  for (auto [unpadded, uncompressed] : records) {
    Bytes a = multibyte(unpadded), c = multibyte(uncompressed);
    x.insert(x.end(), a.begin(), a.end());
    x.insert(x.end(), c.begin(), c.end());
  }
  while (x.size() % 4 != 0) x.push_back(0);
  put_le32(x, crc32_of(x));
  return x;
}

// The CRC stands before the bytes it covers, so those are built apart first; the closing YZ is not
// covered.
Bytes stream_footer(u8 check_id, u32 backward_size) {
  Bytes f;
  Bytes body;
  put_le32(body, backward_size);
  body.push_back(0);
  body.push_back(check_id);
  put_le32(f, crc32_of(body));
  f.insert(f.end(), body.begin(), body.end());
  f.push_back('Y');
  f.push_back('Z');
  return f;
}

BuiltBlock build_block(const TestBlock& blk, u8 check_id) {
  Bytes fields = blk.arm ? Bytes{0x01, 0x07, 0x00, 0x21, 0x01, 0x00} : Bytes{0x00, 0x21, 0x01, 0x00};
  BuiltBlock b{blk.header.empty() ? block_header(fields) : blk.header, 0, blk.plain.size()};
  b.bytes.insert(b.bytes.end(), blk.lzma2.begin(), blk.lzma2.end());
  // Taken before the padding, which the unpadded size leaves out, though the check counts. For a
  // stored "hello" with CRC32: header 12, data 9 and check 4 give 25, while the block takes 28
  // bytes.
  b.unpadded = b.bytes.size() + (check_id == 1 ? 4 : 0);
  while (b.bytes.size() % 4 != 0) b.bytes.push_back(0);
  if (check_id == 1) put_le32(b.bytes, crc32_of(blk.plain));
  return b;
}

Bytes make_stream(const std::vector<TestBlock>& blocks, u8 check_id) {
  Bytes s = stream_header(check_id);
  std::vector<std::pair<u64, u64>> records;
  for (const TestBlock& block : blocks) {
    BuiltBlock b = build_block(block, check_id);
    s.insert(s.end(), b.bytes.begin(), b.bytes.end());
    records.emplace_back(b.unpadded, b.uncompressed);
  }
  Bytes x = index_field(records);
  s.insert(s.end(), x.begin(), x.end());
  Bytes f = stream_footer(check_id, static_cast<u32>(x.size() / 4 - 1));
  s.insert(s.end(), f.begin(), f.end());
  return s;
}

// The size field holds the length less one in 16 bits, so chunk must be 1 to 65536; 0 would never
// advance. "hello" becomes 01 00 04, the text, then the end marker 00. Empty input gives the
// marker alone.
Bytes stored_lzma2(const Bytes& plain, size_t chunk) {
  Bytes d;
  for (size_t at = 0; at < plain.size(); at += chunk) {
    size_t n = std::min(chunk, plain.size() - at);
    d.push_back(at == 0 ? 0x01 : 0x02);
    d.push_back(static_cast<u8>((n - 1) >> 8));
    d.push_back(static_cast<u8>(n - 1));
    d.insert(d.end(), plain.begin() + at, plain.begin() + at + n);
  }
  d.push_back(0x00);
  return d;
}

// Both sizes are stored less one, so neither may be 0. The top five bits of usize - 1 share the
// control byte: 250 under 0xe0 gives e0 00 f9. No end marker is added; the caller appends it.
Bytes lzma_chunk(u8 control, u32 usize, const Bytes& data, u8 props) {
  Bytes c = {static_cast<u8>(control | ((usize - 1) >> 16)), static_cast<u8>((usize - 1) >> 8),
             static_cast<u8>(usize - 1), static_cast<u8>((data.size() - 1) >> 8),
             static_cast<u8>(data.size() - 1)};
  if (control >= 0xc0) c.push_back(props);
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

// The writer's model, laid out by itself (the decoder's layout is not
// borrowed, so that a mix-up of arrays there shows).
namespace {
// Each array starts where the one before ends, so resizing one moves all that follow. The literal
// part has room for 16 coders of 0x300 entries, which limits lc + lp to 4.
constexpr u32 w_is_match = 0, w_is_rep = 192, w_rep_g0 = 204, w_rep_g1 = 216, w_rep_g2 = 228, w_rep0_long = 240,
              w_dist_slot = 432, w_dist_mid = 688, w_dist_align = 802, w_match_len = 818, w_rep_len = 1332,
              w_literal = 1846, w_model_size = 14134;
constexpr u32 w_len_choice2 = 1, w_len_low = 2, w_len_mid = 130, w_len_high = 258;
}  // namespace

LzmaWriter::LzmaWriter(u32 lc, u32 lp, u32 pb) : lc_(lc), lp_(lp), pb_(pb), probs_(w_model_size, 1024) {}

// Holds back the last byte and any run of 0xff after it, as a later carry could still change them.
// With 12 ff pending, a carry sends out 13 00.
void LzmaWriter::shift_low() {
  if (static_cast<u32>(low_) < 0xff000000u || (low_ >> 32) != 0) {
    u8 carry = static_cast<u8>(low_ >> 32);
    u8 temp = cache_;
    do {
      out_.push_back(static_cast<u8>(temp + carry));
      temp = 0xff;
    } while (--cache_size_ != 0);
    cache_ = static_cast<u8>(low_ >> 24);
  }
  ++cache_size_;
  low_ = (low_ & 0x00ffffffu) << 8;
}

// *p is the chance of a 0 bit in 2048ths and moves by a 32nd of the remaining way: from 1024 to
// 1056 after a 0, to 992 after a 1. It stays within 31 to 2017, so neither part of the range
// becomes empty.
void LzmaWriter::bit(u16* p, u32 b) {
  u32 bound = (range_ >> 11) * *p;
  if (b == 0) {
    range_ = bound;
    *p = static_cast<u16>(*p + ((2048 - *p) >> 5));
  } else {
    low_ += bound;
    range_ -= bound;
    *p = static_cast<u16>(*p - (*p >> 5));
  }
  while (range_ < (1u << 24)) {
    range_ <<= 8;
    shift_low();
  }
}

// Highest bit first; the node number is the path so far behind a leading 1. Value 5 in three bits
// uses nodes 1, 3 and 6, and entry 0 stays unused.
void LzmaWriter::tree(u16* probs, u32 bits, u32 value) {
  u32 node = 1;
  for (u32 i = bits; i-- > 0;) {
    u32 b = (value >> i) & 1;
    bit(probs + node, b);
    node = node * 2 + b;
  }
}

void LzmaWriter::reverse_tree(u16* probs, u32 bits, u32 value) {
  u32 node = 1;
  for (u32 i = 0; i < bits; ++i) {
    u32 b = (value >> i) & 1;
    bit(probs + node, b);
    node = node * 2 + b;
  }
}

void LzmaWriter::direct(u32 value, u32 bits) {
  for (u32 i = bits; i-- > 0;) {
    range_ >>= 1;
    if ((value >> i) & 1) low_ += range_;
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
}

// Lengths 2 to 9, 10 to 17 and 18 to 273 use separate trees; the last is shared by all position
// states. A length of 200 goes out as 182 in the high tree.
void LzmaWriter::length(u16* m, u32 len, u32 pos_state) {
  u32 l = len - 2;
  if (l < 8) {
    bit(m, 0);
    tree(m + w_len_low + 8 * pos_state, 3, l);
  } else if (l < 16) {
    bit(m, 1);
    bit(m + w_len_choice2, 0);
    tree(m + w_len_mid + 8 * pos_state, 3, l - 8);
  } else {
    bit(m, 1);
    bit(m + w_len_choice2, 1);
    tree(m + w_len_high, 8, l - 16);
  }
}

// Goes byte by byte, so a copy longer than its distance repeats what it has just added. A distance
// beyond the start yields zeros.
void LzmaWriter::copy(u32 rep0, u32 len) {
  for (u32 i = 0; i < len; ++i)
    plain_.push_back(rep0 < plain_.size() ? plain_[plain_.size() - rep0 - 1] : 0);
}

void LzmaWriter::literal(u8 byte) {
  u32 pos = static_cast<u32>(plain_.size());
  u32 prev = pos ? plain_[pos - 1] : 0;
  u16* probs = &probs_[w_literal + 0x300 * (((pos & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_)))];
  bit(&probs_[w_is_match + state_ * 16 + (pos & ((1u << pb_) - 1))], 0);
  if (state_ < 7) {
    tree(probs, 8, byte);
  } else {
    // After a match, the byte at the last distance helps to pick the probabilities. Once a coded
    // bit differs from that byte's bit, offset drops to 0 and the remaining bits use the plain
    // tree.
    u32 m = static_cast<u32>(rep_[0] < pos ? plain_[pos - rep_[0] - 1] : 0) << 1;
    u32 offset = 0x100, node = 1;
    for (int i = 7; i >= 0; --i) {
      u32 match_bit = m & offset;
      m <<= 1;
      u32 b = (byte >> i) & 1;
      bit(probs + offset + match_bit + node, b);
      node = node * 2 + b;
      offset = b ? match_bit : offset & ~match_bit;
    }
  }
  state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
  plain_.push_back(byte);
}

void LzmaWriter::match(u32 distance, u32 len) {
  u32 pos = static_cast<u32>(plain_.size());
  u32 ps = pos & ((1u << pb_) - 1);
  bit(&probs_[w_is_match + state_ * 16 + ps], 1);
  bit(&probs_[w_is_rep + state_], 0);
  length(&probs_[w_match_len], len, ps);
  u32 rep0 = distance - 1;
  u32 len_state = std::min(len, 5u) - 2;
  u32 slot;
  if (rep0 < 4) {
    slot = rep0;
  } else {
    // Slots hold the top two bits of rep0. Distance 20 gives rep0 19, n 4, slot 8, base 16 and a
    // remainder of 3 in three bits. Values below 4 must not come here, as __builtin_clz(0) is
    // undefined.
    u32 n = 31 - __builtin_clz(rep0);
    slot = 2 * n + ((rep0 >> (n - 1)) & 1);
  }
  tree(&probs_[w_dist_slot + 64 * len_state], 6, slot);
  if (slot >= 4) {
    u32 footer = (slot >> 1) - 1;
    u32 base = (2 | (slot & 1)) << footer;
    u32 reduced = rep0 - base;
    if (slot < 14) {
      reverse_tree(&probs_[w_dist_mid + base - slot - 1], footer, reduced);
    } else {
      direct(reduced >> 4, footer - 4);
      reverse_tree(&probs_[w_dist_align], 4, reduced & 15);
    }
  }
  rep_[3] = rep_[2];
  rep_[2] = rep_[1];
  rep_[1] = rep_[0];
  rep_[0] = rep0;
  state_ = state_ < 7 ? 7 : 10;
  copy(rep0, len);
}

void LzmaWriter::short_rep() {
  u32 pos = static_cast<u32>(plain_.size());
  u32 ps = pos & ((1u << pb_) - 1);
  bit(&probs_[w_is_match + state_ * 16 + ps], 1);
  bit(&probs_[w_is_rep + state_], 1);
  bit(&probs_[w_rep_g0 + state_], 0);
  bit(&probs_[w_rep0_long + state_ * 16 + ps], 0);
  state_ = state_ < 7 ? 9 : 11;
  copy(rep_[0], 1);
}

// The distance used moves to the front: index 2 turns a, b, c, d into c, a, b, d. Lengths have
// their own model, apart from match().
void LzmaWriter::long_rep(u32 index, u32 len) {
  u32 pos = static_cast<u32>(plain_.size());
  u32 ps = pos & ((1u << pb_) - 1);
  bit(&probs_[w_is_match + state_ * 16 + ps], 1);
  bit(&probs_[w_is_rep + state_], 1);
  if (index == 0) {
    bit(&probs_[w_rep_g0 + state_], 0);
    bit(&probs_[w_rep0_long + state_ * 16 + ps], 1);
  } else {
    bit(&probs_[w_rep_g0 + state_], 1);
    if (index == 1) {
      bit(&probs_[w_rep_g1 + state_], 0);
    } else {
      bit(&probs_[w_rep_g1 + state_], 1);
      bit(&probs_[w_rep_g2 + state_], index == 3);
    }
    u32 d = rep_[index];
    for (u32 i = index; i > 0; --i) rep_[i] = rep_[i - 1];
    rep_[0] = d;
  }
  length(&probs_[w_rep_len], len, ps);
  state_ = state_ < 7 ? 8 : 11;
  copy(rep_[0], len);
}

// Five shifts push out the held byte and the four bytes of low_. Just the range coder starts
// afresh; model, state, distances and plain text carry over to the next chunk.
Bytes LzmaWriter::finish() {
  for (int i = 0; i < 5; ++i) shift_low();
  Bytes data;
  data.swap(out_);
  low_ = 0;
  range_ = 0xffffffff;
  cache_ = 0;
  cache_size_ = 1;
  return data;
}

// The plain text is kept, so matches can still reach back across the reset.
void LzmaWriter::reset_state() {
  std::fill(probs_.begin(), probs_.end(), 1024);
  state_ = 0;
  std::fill(std::begin(rep_), std::end(rep_), 0u);
}

}  // namespace xz
