// The decoder's internals, for xz/ and the decoder's own tests only: the
// .xz container decoder's record (Stream Header, Blocks, Index and Stream
// Footer around the LZMA2 data, every field checked), its states and their
// handlers, and the records of the two decoders under it.
#pragma once
#include "include/types.hpp"
#include "xz/branch_filter.hpp"
#include "xz/lzma2_decoder.hpp"
#include "xz/xz_decompress.hpp"

namespace xz {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "RecordDigest's byte image is its in-memory layout");

// Sums over blocks or Index records; two digests compare equal exactly when
// the same sizes came in the same order (up to CRC-32 collisions).
struct RecordDigest {
  u64 unpadded_sum;
  u64 uncompressed_sum;
  u32 crc;  // CRC-32 chained over the 24-byte image after each addition
  u32 pad;  // always 0
};
static_assert(sizeof(RecordDigest) == 24);
static_assert(offsetof(RecordDigest, crc) == 16);

// Stream states, numbered as the record stores them.
enum class StreamState : u32 {
  at_stream_header = 0,
  at_block_start = 1,
  at_block_header = 2,
  in_block_data = 3,
  at_block_padding = 4,
  at_block_check = 5,
  in_index = 6,
  at_index_padding = 7,
  at_index_crc32 = 8,
  at_stream_footer = 9,
};
using enum StreamState;

enum class IndexStep : u32 {
  want_record_count = 0,
  want_unpadded_size = 1,
  want_uncompressed_size = 2,
};
using enum IndexStep;
static_assert(sizeof(StreamState) == 4 && sizeof(IndexStep) == 4 && sizeof(DecoderMode) == 4);

inline constexpr u32 check_none = 0;
inline constexpr u32 check_crc32 = 1;
inline constexpr u32 stream_header_size = 12;
inline constexpr u32 stream_footer_size = 12;
inline constexpr u32 block_header_max = 1024;
inline constexpr u64 size_absent = ~u64{0};
inline constexpr u32 size_word_bytes = 4;  // the unpacked-size word behind the carried stream

struct XzStreamDecoder {
  StreamState state;
  u32 int_shift;  // next 7-bit group of an integer; next byte of a stored CRC32
  u64 int_value;
  u32 input_mark;  // first input byte not yet counted
  u32 output_mark;
  u32 running_crc;
  u32 check_id;
  DecoderMode decoder_mode;
  u8 stalled_once;
  u64 hdr_compressed_size;    // all ones when the Block Header has none
  u64 hdr_uncompressed_size;  // all ones when the Block Header has none
  u32 hdr_size;
  u64 block_bytes_in;
  u64 block_bytes_out;
  u64 blocks_done;
  RecordDigest blocks_digest;
  IndexStep index_step;
  u64 index_bytes;
  u64 index_records_left;
  RecordDigest index_digest;
  u32 scratch_pos;
  u32 scratch_size;
  u8 scratch[block_header_max];
  Lzma2Decoder* lzma2;
  BranchFilter* branch;
  u8 branch_enabled;
};
static_assert(offsetof(XzStreamDecoder, int_value) == 8);
static_assert(offsetof(XzStreamDecoder, stalled_once) == 36);
static_assert(offsetof(XzStreamDecoder, hdr_compressed_size) == 40);
static_assert(offsetof(XzStreamDecoder, blocks_digest) == 88);
static_assert(offsetof(XzStreamDecoder, index_digest) == 136);
static_assert(offsetof(XzStreamDecoder, scratch) == 168);
static_assert(sizeof(void*) != 4 || sizeof(XzStreamDecoder) == 168 + block_header_max + 16);

void xz_stream_reset(XzStreamDecoder* s);

// The three records of a decoder must fit the 64 KiB boot heap with room to
// spare; each may cost up to 3 bytes of alignment.
inline constexpr u32 decoder_records_size = sizeof(XzStreamDecoder) + sizeof(BranchFilter) + sizeof(Lzma2Decoder) + 3 * 3;

// Shared by the container and Index states.
inline u32 read_le32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}
[[nodiscard]] DecodeStatus read_multibyte_integer(XzStreamDecoder* s, const u8* bytes, u32* pos, u32 limit);
// True once scratch_size bytes are collected (scratch_pos is then 0 again).
[[nodiscard]] bool collect_into_scratch(XzStreamDecoder* s, DecodeBuffers* b);
void index_account_input(XzStreamDecoder* s, DecodeBuffers* b);
void record_digest_add(RecordDigest* d, u64 unpadded, u64 uncompressed);

// What a state handler tells the dispatch: go on with the state now in
// s->state, end the call by the running-dry rule, or end it with a status.
enum class StepKind : u32 { moved_on, ran_dry, ends_call };
struct [[nodiscard]] StepResult {
  StepKind kind;
  DecodeStatus status;  // the call's result when kind is ends_call
};
inline constexpr StepResult step_moved_on{StepKind::moved_on, status_progress};
inline constexpr StepResult step_ran_dry{StepKind::ran_dry, status_progress};
constexpr StepResult step_ends(DecodeStatus status) { return {StepKind::ends_call, status}; }

// Compares the next input bytes with running_crc as a little-endian u32, one
// byte at a time as they arrive (int_shift is the bit position of the next);
// then clears running_crc and int_shift. Moves on when all four matched;
// otherwise runs dry or ends the call as corrupt.
StepResult match_stored_crc32(XzStreamDecoder* s, DecodeBuffers* b);

StepResult run_in_index(XzStreamDecoder* s, DecodeBuffers* b);
StepResult run_at_index_padding(XzStreamDecoder* s, DecodeBuffers* b);
StepResult run_at_index_crc32(XzStreamDecoder* s, DecodeBuffers* b);
StepResult run_at_stream_footer(XzStreamDecoder* s, DecodeBuffers* b);

}  // namespace xz
