// The container states from the Stream Header to each block's Check, the
// dispatch, and the rules by which a call ends.
#include <string.h>

#include "xz/crc32.hpp"
#include "xz/xz_internal.hpp"

namespace xz {
namespace {

// Runs the decoder as a state machine: xz_stream_decode calls the handler for s->state until one
// runs dry or ends the call. The path goes from the Stream Header through block start, header,
// data, padding and check, back to block start for the next block, and leaves for the Index when
// the indicator byte turns up. Whatever a handler has half done stays in the record (scratch,
// int_shift, byte counts, running_crc), so a multi-call decoder resumes at the exact byte where
// the input ended.
inline constexpr u8 header_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
// Stands where a block would have its header size byte, which is never zero, so one byte tells the
// two apart.
inline constexpr u8 index_indicator = 0x00;
// Covers the reserved bits and the upper bit of the filter count, so at most two filters get past
// it.
inline constexpr u8 block_flags_unsupported = 0x3e;
inline constexpr u8 block_flag_two_filters = 0x01;
inline constexpr u8 block_flag_compressed_size = 0x40;
inline constexpr u8 block_flag_uncompressed_size = 0x80;
inline constexpr u8 lzma2_filter_id = 0x21;
inline constexpr u32 check_crc32_size = 4;

StepResult run_at_stream_header(XzStreamDecoder* s, DecodeBuffers* b) {
  if (!collect_into_scratch(s, b)) return step_ran_dry;
  for (u32 i = 0; i < sizeof header_magic; ++i)
    if (s->scratch[i] != header_magic[i]) return step_ends(status_bad_magic);
  // The CRC comes before the flags, so that damaged flags are reported as corrupt and only intact
  // ones as unsupported.
  if (crc32_update(0, s->scratch + 6, 2) != read_le32(s->scratch + 8)) return step_ends(status_corrupt);
  if (s->scratch[6] != 0 || s->scratch[7] > check_crc32) return step_ends(status_unsupported);
  s->check_id = s->scratch[7];
  s->state = at_block_start;
  return step_moved_on;
}

StepResult run_at_block_start(XzStreamDecoder* s, DecodeBuffers* b) {
  if (b->src_pos == b->src_len) return step_ran_dry;
  // Only looked at, not consumed: the header state must collect this byte too, since the header's
  // CRC32 covers it.
  u8 size_byte = b->src[b->src_pos];
  if (size_byte == index_indicator) {
    s->input_mark = b->src_pos;
    ++b->src_pos;
    s->state = in_index;
    return step_moved_on;
  }
  // A size byte of 2 gives 12 bytes; the largest, 255, gives 1024, which is exactly
  // block_header_max.
  s->hdr_size = (static_cast<u32>(size_byte) + 1) * 4;
  s->scratch_size = s->hdr_size;
  s->scratch_pos = 0;
  s->state = at_block_header;
  return step_moved_on;
}

// Parses the collected Block Header in place.
StepResult parse_block_header(XzStreamDecoder* s) {
  // From here scratch_size is the header without its CRC32. It is at least 4, so end - at below
  // cannot wrap when at starts at 2.
  s->scratch_size = s->hdr_size - check_crc32_size;
  if (crc32_update(0, s->scratch, s->scratch_size) != read_le32(s->scratch + s->scratch_size))
    return step_ends(status_corrupt);

  const u8* h = s->scratch;
  const u32 end = s->scratch_size;
  u32 at = 2;
  s->scratch_pos = at;
  u8 flags = h[1];
  if (flags & block_flags_unsupported) return step_ends(status_unsupported);

  s->hdr_compressed_size = size_absent;
  if (flags & block_flag_compressed_size) {
    // The header is complete, so an integer that runs into its end is corrupt, not waiting for
    // input.
    if (read_multibyte_integer(s, h, &at, end) != status_end) return step_ends(status_corrupt);
    s->hdr_compressed_size = s->int_value;
  }
  s->hdr_uncompressed_size = size_absent;
  if (flags & block_flag_uncompressed_size) {
    if (read_multibyte_integer(s, h, &at, end) != status_end) return step_ends(status_corrupt);
    s->hdr_uncompressed_size = s->int_value;
  }

  // The filters are listed in encoding order: the branch filter, if present, comes first and LZMA2
  // must be last.
  s->branch_enabled = flags & block_flag_two_filters;
  if (s->branch_enabled) {
    if (end - at < 2) return step_ends(status_unsupported);
    if (h[at++] != arm_branch_filter_id) return step_ends(status_unsupported);
    branch_filter_reset(s->branch);
    if (h[at++] != 0) return step_ends(status_unsupported);
  }

  if (end - at < 2) return step_ends(status_corrupt);
  if (h[at++] != lzma2_filter_id) return step_ends(status_unsupported);
  if (h[at++] != 1) return step_ends(status_unsupported);
  if (end - at < 1) return step_ends(status_corrupt);
  // lzma2_reset takes the dictionary size byte; status_progress means that it was accepted.
  DecodeStatus ret = lzma2_reset(s->lzma2, h[at++]);
  if (ret != status_progress) return step_ends(ret);

  for (; at < end; ++at)
    if (h[at] != 0) return step_ends(status_unsupported);

  s->scratch_pos = 0;
  s->block_bytes_in = 0;
  s->block_bytes_out = 0;
  s->state = in_block_data;
  return step_moved_on;
}

StepResult run_at_block_header(XzStreamDecoder* s, DecodeBuffers* b) {
  if (!collect_into_scratch(s, b)) return step_ran_dry;
  return parse_block_header(s);
}

StepResult finish_block(XzStreamDecoder* s) {
  if (s->hdr_compressed_size != size_absent && s->hdr_compressed_size != s->block_bytes_in)
    return step_ends(status_corrupt);
  if (s->hdr_uncompressed_size != size_absent && s->hdr_uncompressed_size != s->block_bytes_out)
    return step_ends(status_corrupt);
  // Must be taken before the padding state runs, because that state adds its bytes to
  // block_bytes_in. A 12-byte header, 61 data bytes and a CRC32 give 77, without the 3 padding
  // bytes.
  u64 unpadded = s->hdr_size + s->block_bytes_in + (s->check_id == check_crc32 ? check_crc32_size : 0);
  record_digest_add(&s->blocks_digest, unpadded, s->block_bytes_out);
  ++s->blocks_done;
  s->state = at_block_padding;
  return step_moved_on;
}

StepResult run_in_block_data(XzStreamDecoder* s, DecodeBuffers* b) {
  // The marks are set anew here because one decode call can pass through several blocks.
  s->input_mark = b->src_pos;
  s->output_mark = b->dst_pos;
  DecodeStatus ret = s->branch_enabled ? branch_filter_run(s->branch, s->lzma2, b)
                                       : lzma2_decode_chunks(s->lzma2, b);
  u32 produced = b->dst_pos - s->output_mark;
  s->block_bytes_in += b->src_pos - s->input_mark;
  s->block_bytes_out += produced;
  // Refuses an oversized block as soon as it passes a declared size, without waiting for its end.
  // An absent size is all ones, so neither comparison can then be true.
  if (s->block_bytes_in > s->hdr_compressed_size || s->block_bytes_out > s->hdr_uncompressed_size)
    return step_ends(status_corrupt);
  if (s->check_id == check_crc32)
    s->running_crc = crc32_update(s->running_crc, b->dst + s->output_mark, produced);
  if (ret == status_end) return finish_block(s);
  if (ret == status_progress) return step_ran_dry;
  return step_ends(ret);
}

StepResult run_at_block_padding(XzStreamDecoder* s, DecodeBuffers* b) {
  // block_bytes_in doubles as the padding counter, which lets the padding continue in a later
  // call. The header is a multiple of four bytes, so the data alone decides: 61 needs three zeros.
  while (s->block_bytes_in & 3) {
    if (b->src_pos == b->src_len) return step_ran_dry;
    if (b->src[b->src_pos++] != 0) return step_ends(status_corrupt);
    ++s->block_bytes_in;
  }
  s->state = at_block_check;
  return step_moved_on;
}

StepResult run_at_block_check(XzStreamDecoder* s, DecodeBuffers* b) {
  if (s->check_id == check_crc32) {
    StepResult ret = match_stored_crc32(s, b);
    if (ret.kind != StepKind::moved_on) return ret;
  }
  s->state = at_block_start;
  return step_moved_on;
}

StepResult run_state(XzStreamDecoder* s, DecodeBuffers* b) {
  switch (s->state) {
    case at_stream_header: return run_at_stream_header(s, b);
    case at_block_start: return run_at_block_start(s, b);
    case at_block_header: return run_at_block_header(s, b);
    case in_block_data: return run_in_block_data(s, b);
    case at_block_padding: return run_at_block_padding(s, b);
    case at_block_check: return run_at_block_check(s, b);
    case in_index: return run_in_index(s, b);
    case at_index_padding: return run_at_index_padding(s, b);
    case at_index_crc32: return run_at_index_crc32(s, b);
    case at_stream_footer: return run_at_stream_footer(s, b);
    default: return step_ends(status_corrupt);
  }
}

}  // namespace

void record_digest_add(RecordDigest* d, u64 unpadded, u64 uncompressed) {
  d->unpadded_sum += unpadded;
  d->uncompressed_sum += uncompressed;
  // The image includes the previous crc, so the result depends on the order of the sizes and not
  // just on their sums.
  d->crc = crc32_update(d->crc, reinterpret_cast<const u8*>(d), sizeof *d);
}

StepResult match_stored_crc32(XzStreamDecoder* s, DecodeBuffers* b) {
  // int_shift keeps the place between calls: for 0x11223344 the bytes 44, 33, 22, 11 are expected
  // at shifts 0, 8, 16, 24. It is shared with read_multibyte_integer, which takes 0 as the start
  // of a new integer, so it has to be cleared afterwards.
  while (s->int_shift < 32) {
    if (b->src_pos == b->src_len) return step_ran_dry;
    if (b->src[b->src_pos++] != static_cast<u8>(s->running_crc >> s->int_shift)) return step_ends(status_corrupt);
    s->int_shift += 8;
  }
  s->running_crc = 0;
  s->int_shift = 0;
  return step_moved_on;
}

// Leaves the mode and the two lower decoders alone; those are reset by each Block Header that uses
// them.
void xz_stream_reset(XzStreamDecoder* s) {
  s->state = at_stream_header;
  s->int_shift = 0;
  s->running_crc = 0;
  s->stalled_once = 0;
  s->block_bytes_in = 0;
  s->block_bytes_out = 0;
  s->blocks_done = 0;
  memset(&s->blocks_digest, 0, sizeof s->blocks_digest);
  memset(&s->index_digest, 0, sizeof s->index_digest);
  s->index_step = want_record_count;
  s->index_bytes = 0;
  s->index_records_left = 0;
  s->scratch_pos = 0;
  s->scratch_size = stream_header_size;
}

// Gathers seven bits per byte, lowest group first: 0xac 0x02 gives 44 + (2 << 7) = 300. On
// status_progress, int_shift and int_value hold the part read so far for the next call.
DecodeStatus read_multibyte_integer(XzStreamDecoder* s, const u8* bytes, u32* pos, u32 limit) {
  if (s->int_shift == 0) s->int_value = 0;
  while (*pos < limit) {
    u8 byte = bytes[(*pos)++];
    s->int_value |= static_cast<u64>(byte & 0x7f) << s->int_shift;
    if (byte < 0x80) {
      // A zero last byte after the first would make a longer encoding of a
      // shorter integer.
      if (byte == 0 && s->int_shift != 0) return status_corrupt;
      s->int_shift = 0;
      return status_end;
    }
    s->int_shift += 7;
    // A ninth byte that still asks for more is refused. Values thus stay below 2^63 and can never
    // equal size_absent.
    if (s->int_shift == 63) return status_corrupt;
  }
  return status_progress;
}

// The state before must have set scratch_size, and scratch_pos must be 0 when a new field begins.
bool collect_into_scratch(XzStreamDecoder* s, DecodeBuffers* b) {
  u32 avail = b->src_len - b->src_pos;
  u32 room = s->scratch_size - s->scratch_pos;
  u32 n = avail < room ? avail : room;
  // A caller with no input may hand over no buffer either.
  if (n != 0) memcpy(s->scratch + s->scratch_pos, b->src + b->src_pos, n);
  s->scratch_pos += n;
  b->src_pos += n;
  if (s->scratch_pos != s->scratch_size) return false;
  s->scratch_pos = 0;
  return true;
}

DecodeStatus xz_stream_decode(XzStreamDecoder* s, DecodeBuffers* b) {
  const bool one_shot = s->decoder_mode == mode_one_shot;
  if (one_shot) xz_stream_reset(s);
  const u32 src_start = b->src_pos;
  const u32 dst_start = b->dst_pos;
  s->input_mark = b->src_pos;

  StepResult step;
  do step = run_state(s, b);
  while (step.kind == StepKind::moved_on);

  DecodeStatus ret = step.status;
  if (step.kind == StepKind::ran_dry) {
    if (one_shot) {
      // One call has to hold the whole stream, so used-up input means a truncated one. With input
      // left over, the decoder could not go on, as when the output is full.
      ret = b->src_pos == b->src_len ? status_corrupt : status_stalled;
    } else if (b->src_pos != src_start || b->dst_pos != dst_start) {
      ret = status_progress;
    } else {
      // The first call without progress is forgiven; a second in a row reports the stall. The
      // early return keeps stalled_once set, while other outcomes clear it below.
      ret = s->stalled_once ? status_stalled : status_progress;
      s->stalled_once = 1;
      return ret;
    }
  }
  s->stalled_once = 0;
  if (one_shot && ret != status_end) {
    b->src_pos = src_start;
    b->dst_pos = dst_start;
  }
  return ret;
}

}  // namespace xz
