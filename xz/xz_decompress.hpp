// The decoder's entry points: the one-shot call that the boot core uses, and
// the opening and closing of a decoder for the multi-call modes.
#pragma once
#include "types.hpp"
#include "xz/decode_buffers.hpp"
#include "xz/xz_stream.hpp"

using DecodeErrorCallback = void (*)(const char* message);

// Unpacks the complete .xz stream at src (src_len bytes may be read, bytes
// behind the stream included) to dst, with no bound on the output. Returns 0,
// or passes one of the five messages to error and returns -1.
int xz_decompress_buffer(const u8* src, u32 src_len, u8* dst, DecodeErrorCallback error);

// The message for a status of xz_stream_decode.
const char* xz_status_message(DecodeStatus status);

// Takes the three decoder records from the boot heap; null when they do not
// fit. dict_ceiling bounds the dictionaries of the multi-call modes.
XzStreamDecoder* xz_stream_open(DecoderMode mode, u32 dict_ceiling);

// mode_fixed_window: the caller's window of at least dict_ceiling bytes,
// attached before the first call of xz_stream_decode. It stays the caller's:
// the close does not release it.
void xz_stream_attach_window(XzStreamDecoder* s, u8* window);

void xz_stream_close(XzStreamDecoder* s);

// The three records of a decoder must fit the 64 KiB boot heap with room to
// spare; each may cost up to 3 bytes of alignment.
inline constexpr u32 decoder_records_size = sizeof(XzStreamDecoder) + sizeof(BranchFilter) + sizeof(Lzma2Decoder) + 3 * 3;
