// The XZ decoder's public face: the one-shot call that the boot core uses, and
// the multi-call decoder (open, decode step by step, close) that the host
// tools drive. The decoder's records and its state handlers are internal
// (xz/xz_internal.hpp): callers hold a decoder only by pointer.
#pragma once
#include "include/types.hpp"

namespace xz {

// The result of every decoding step. The enumerators keep the names the
// decoder's description gives them and are visible in the namespace itself.
enum class DecodeStatus : u32 {
  status_progress = 0,            // used what it could; needs more input or room
  status_end = 1,                 // the end was reached and verified
  status_check_unverifiable = 2,  // produced by no step
  status_out_of_memory = 3,
  status_dict_limit = 4,
  status_bad_magic = 5,
  status_unsupported = 6,
  status_corrupt = 7,
  status_stalled = 8,  // no progress is possible
};
using enum DecodeStatus;

enum class DecoderMode : u32 {
  mode_one_shot = 0,      // the output buffer is the dictionary
  mode_fixed_window = 1,  // caller's window, never replaced
  mode_grow = 2,          // heap window, replaced when too small
};
using enum DecoderMode;

// One caller's view of input and output. Steps advance src_pos and dst_pos.
struct DecodeBuffers {
  const u8* src;
  u32 src_pos;
  u32 src_len;
  u8* dst;
  u32 dst_pos;
  u32 dst_len;  // never written at or beyond
};
static_assert(sizeof(void*) != 4 || sizeof(DecodeBuffers) == 24);
static_assert(sizeof(void*) != 4 || offsetof(DecodeBuffers, dst) == 12);
static_assert(sizeof(void*) != 4 || offsetof(DecodeBuffers, dst_len) == 20);

inline constexpr u32 unbounded_output = 0xffffffff;

// The decoder's record; only the decoder itself looks inside.
struct XzStreamDecoder;

using DecodeErrorCallback = void (*)(const char* message);

// Unpacks the complete .xz stream at src to dst. src_len counts the stream
// and the little-endian unpacked-size word right behind it, as the image
// carries them: the word bounds the output, so that a stream that would
// unpack to more is refused as corrupt data and nothing is written past
// dst + the word; the decoder stops at the Stream Footer and reads nothing
// else behind the stream. Returns 0, or passes one of the five messages to
// error and returns -1. C linkage: the layout checker finds it by name.
extern "C" [[nodiscard]] int xz_decompress_buffer(const u8* src, u32 src_len, u8* dst,
                                                  DecodeErrorCallback error);

// The message for a status of xz_stream_decode.
[[nodiscard]] const char* xz_status_message(DecodeStatus status);

// Takes the three decoder records from the boot heap; null when they do not
// fit. dict_ceiling bounds the dictionaries of the multi-call modes. The
// CRC-32 table (xz/crc32.hpp) must be built before the first decode.
[[nodiscard]] XzStreamDecoder* xz_stream_open(DecoderMode mode, u32 dict_ceiling);

// mode_fixed_window: the caller's window of at least dict_ceiling bytes,
// attached before the first call of xz_stream_decode. It stays the caller's:
// the close does not release it.
void xz_stream_attach_window(XzStreamDecoder* s, u8* window);

// One call decodes as far as its input and output allow; in mode_one_shot it
// must decode the whole stream, and puts src_pos and dst_pos back on failure.
[[nodiscard]] DecodeStatus xz_stream_decode(XzStreamDecoder* s, DecodeBuffers* b);

void xz_stream_close(XzStreamDecoder* s);

}  // namespace xz
