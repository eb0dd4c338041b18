// What the decoder's unit tests share: a boot heap per test, one-shot and
// multi-call drivers that watch the output's bounds, stream pieces built by
// hand, and a small LZMA encoder that writes chosen symbols.
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "include/global_offset_table.hpp"
#include "xz/xz_decompress.hpp"
#include "xz/xz_internal.hpp"

namespace xz {

using Bytes = std::vector<u8>;

// Statuses and modes by number in a failing test's message.
inline std::ostream& operator<<(std::ostream& o, DecodeStatus s) { return o << static_cast<u32>(s); }
inline std::ostream& operator<<(std::ostream& o, DecoderMode m) { return o << static_cast<u32>(m); }

inline constexpr char corrupt_text[] = "XZ-compressed data is corrupt";
inline constexpr char unsupported_text[] =
    "Input was encoded with settings that are not supported by this XZ decoder";
inline constexpr char bad_magic_text[] = "Input is not in the XZ format (wrong magic bytes)";
inline constexpr char out_of_memory_text[] = "XZ decompressor ran out of memory";

// Every test starts with an empty 64 KiB boot heap and a built CRC table.
class BootHeapTest : public ::testing::Test {
 protected:
  void SetUp() override;
  static u8* heap_base();
};

Bytes read_file(const std::string& path);
std::string test_name(std::string text);  // a file name made fit for a test's name
std::string streams_dir();  // the streams made by make_streams.py
std::string suite_dir();    // the peer suite in the shared test data

// One call of xz_decompress_buffer on the stream with a size word of
// capacity behind it, into an output region that ends at an inaccessible
// page capacity bytes on; message is empty on success.
struct OneShotResult {
  int rc;
  std::string message;
  Bytes out;  // the bytes up to the end of the decoded stream's output
};
// keep: how many output bytes to hand back (all of capacity by default).
OneShotResult decode_one_shot(const Bytes& in, size_t capacity, size_t keep = ~size_t{0});

// Multi-call decoding in pieces of the given sizes (cycled); checks that no
// call writes at or beyond its dst_len.
struct MultiCallResult {
  DecodeStatus status;
  Bytes out;
  bool wrote_past_limit;
};
MultiCallResult decode_multi_call(const Bytes& in, DecoderMode mode, u32 dict_ceiling,
                                  const std::vector<u32>& in_pieces, const std::vector<u32>& out_pieces);

// Stream pieces, with correct CRC32 fields unless a test changes them.
u32 crc32_of(const Bytes& b);
void put_le32(Bytes& b, u32 v);
Bytes multibyte(u64 v);
Bytes stream_header(u8 check_id);
// A Block Header from the bytes after its size byte (flags, sizes, filter
// flags), zero-padded to a multiple of 4 with its CRC32.
Bytes block_header(const Bytes& fields);
Bytes index_field(const std::vector<std::pair<u64, u64>>& records);
Bytes stream_footer(u8 check_id, u32 backward_size);

// A whole stream of one block per entry: the block's LZMA2 data and its
// uncompressed bytes (for the check and the Index).
struct TestBlock {
  Bytes lzma2;
  Bytes plain;
  bool arm = false;
  Bytes header = {};  // a whole Block Header to use instead of the plain one
};
struct BuiltBlock {
  Bytes bytes;  // header, data, padding and check
  u64 unpadded;
  u64 uncompressed;
};
BuiltBlock build_block(const TestBlock& block, u8 check_id);
Bytes make_stream(const std::vector<TestBlock>& blocks, u8 check_id = 1);

// LZMA2 data of stored chunks (0x01 first, then 0x02) and the end marker.
Bytes stored_lzma2(const Bytes& plain, size_t chunk = 65536);

// Writes LZMA symbols with the decoder's model, so that tests can hand it
// chosen literals, matches and repeated matches.
class LzmaWriter {
 public:
  explicit LzmaWriter(u32 lc = 3, u32 lp = 0, u32 pb = 2);
  void literal(u8 byte);
  void match(u32 distance, u32 len);  // distance 1 is the byte before
  void short_rep();
  void long_rep(u32 index, u32 len);  // index 0 to 3
  void stored(const Bytes& bytes) { plain_.insert(plain_.end(), bytes.begin(), bytes.end()); }  // a stored chunk's
  // Flushes the range coder and hands back the chunk's data since the last
  // finish; the model carries on into the next chunk.
  Bytes finish();
  void reset_state();  // what a chunk 0xa0 and above does to the model
  const Bytes& plain() const { return plain_; }
  u8 props() const { return static_cast<u8>((pb_ * 5 + lp_) * 9 + lc_); }

 private:
  void bit(u16* p, u32 b);
  void tree(u16* probs, u32 bits, u32 value);
  void reverse_tree(u16* probs, u32 bits, u32 value);
  void direct(u32 value, u32 bits);
  void shift_low();
  void length(u16* model, u32 len, u32 pos_state);
  void copy(u32 rep0, u32 len);

  u32 lc_, lp_, pb_;
  u64 low_ = 0;
  u32 range_ = 0xffffffff;
  u8 cache_ = 0;
  u64 cache_size_ = 1;
  Bytes out_;
  Bytes plain_;
  u32 state_ = 0;
  u32 rep_[4] = {0, 0, 0, 0};
  std::vector<u16> probs_;
};

// One LZMA chunk: control byte (its low five bits come from usize), sizes,
// the properties byte when the control asks for it, then the data.
Bytes lzma_chunk(u8 control, u32 usize, const Bytes& data, u8 props);

}  // namespace xz
