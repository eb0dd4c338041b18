#include "include/boot_heap.hpp"
#include "include/boot_image_header.hpp"
#include "xz/crc32.hpp"
#include "xz/xz_internal.hpp"

namespace xz {
namespace {
constexpr char message_out_of_memory[] = "XZ decompressor ran out of memory";
constexpr char message_bad_magic[] = "Input is not in the XZ format (wrong magic bytes)";
constexpr char message_unsupported[] = "Input was encoded with settings that are not supported by this XZ decoder";
constexpr char message_corrupt[] = "XZ-compressed data is corrupt";
constexpr char message_bug[] = "Bug in the XZ decompressor";
}  // namespace

static_assert(decoder_records_size <= boot_image::heap_size / 2,
              "the decoder's records must leave half of the boot heap free");

XzStreamDecoder* xz_stream_open(DecoderMode mode, u32 dict_ceiling) {
  auto* s = static_cast<XzStreamDecoder*>(heap_alloc(sizeof(XzStreamDecoder)));
  if (s == nullptr) return nullptr;
  s->decoder_mode = mode;

  auto* branch = static_cast<BranchFilter*>(heap_alloc(sizeof(BranchFilter)));
  if (branch == nullptr) {
    s->branch = nullptr;
    heap_release(s);
    return nullptr;
  }
  branch->one_shot = mode == mode_one_shot;
  s->branch = branch;

  auto* lzma2 = static_cast<Lzma2Decoder*>(heap_alloc(sizeof(Lzma2Decoder)));
  if (lzma2 == nullptr) {
    s->lzma2 = nullptr;
    heap_release(branch);
    heap_release(s);
    return nullptr;
  }
  lzma2->window.dict_ceiling = dict_ceiling;
  if (mode != mode_one_shot) {
    // A fixed window is attached by the caller; until then there is none.
    lzma2->window.base = nullptr;
    lzma2->window.alloc_size = 0;
  }
  lzma2->window.mode = mode;
  s->lzma2 = lzma2;

  xz_stream_reset(s);
  return s;
}

void xz_stream_attach_window(XzStreamDecoder* s, u8* window) { s->lzma2->window.base = window; }

void xz_stream_close(XzStreamDecoder* s) {
  SlidingWindow& w = s->lzma2->window;
  // Only a grown window is the decoder's own; a fixed one is the caller's.
  if (w.mode == mode_grow && w.base != nullptr) heap_release(w.base);
  heap_release(s->lzma2);
  heap_release(s->branch);
  heap_release(s);
}

const char* xz_status_message(DecodeStatus status) {
  switch (status) {
    case status_out_of_memory: return message_out_of_memory;
    case status_bad_magic: return message_bad_magic;
    case status_unsupported: return message_unsupported;
    case status_corrupt:
    case status_stalled: return message_corrupt;
    default: return message_bug;
  }
}

namespace {

// The kernel's unpacked length: the little-endian word right behind the
// stream, the input's last four bytes. It need not be aligned, so it is read
// a byte at a time. An input too short to hold it may produce nothing.
u32 unpacked_size_word(const u8* src, u32 src_len) {
  if (src_len < size_word_bytes) return 0;
  const u8* w = src + src_len - size_word_bytes;
  return read_le32(w);
}

}  // namespace

int xz_decompress_buffer(const u8* src, u32 src_len, u8* dst, DecodeErrorCallback error) {
  crc32_build_table();
  XzStreamDecoder* s = xz_stream_open(mode_one_shot, 0);
  if (s == nullptr) {
    error(message_out_of_memory);
    return -1;
  }
  // The output is bounded by the size word: a damaged stream that would
  // unpack to more stops when the output is full, which the one-shot decode
  // reports as corrupt data, and no write (a match copy's rounds included)
  // goes past dst + the word. The decoder still stops at the Stream Footer,
  // before the word.
  DecodeStatus status = status_corrupt;  // no input at all is refused as corrupt data
  if (src != nullptr) {
    DecodeBuffers b{src, 0, src_len, dst, 0, unpacked_size_word(src, src_len)};
    status = xz_stream_decode(s, &b);
  }
  xz_stream_close(s);
  if (status == status_end) return 0;
  error(xz_status_message(status));
  return -1;
}

}  // namespace xz
