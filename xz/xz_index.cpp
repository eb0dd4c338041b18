// The Index and the Stream Footer, verified against what the blocks gave.
#include "xz/crc32.hpp"
#include "xz/xz_internal.hpp"

namespace xz {
namespace {

// Checks the tail of the stream without storing a record: the sizes read are folded into
// index_digest and compared with blocks_digest at the end. The handlers run in order, each setting
// the state for the next, and can stop at any byte and resume in a later call. index_bytes and
// running_crc both cover the bytes from the Index indicator to the last padding byte.
inline constexpr u8 footer_magic[2] = {'Y', 'Z'};

}  // namespace

// Leaves input_mark alone, so a range may be counted only once: when reading stops early or when
// the padding is complete. The next decode call sets a new mark.
void index_account_input(XzStreamDecoder* s, DecodeBuffers* b) {
  u32 n = b->src_pos - s->input_mark;
  s->index_bytes += n;
  s->running_crc = crc32_update(s->running_crc, b->src + s->input_mark, n);
}

StepResult run_in_index(XzStreamDecoder* s, DecodeBuffers* b) {
  while (s->index_step == want_record_count || s->index_records_left != 0) {
    DecodeStatus ret = read_multibyte_integer(s, b->src, &b->src_pos, b->src_len);
    if (ret != status_end) {
      index_account_input(s, b);
      return ret == status_progress ? step_ran_dry : step_ends(ret);
    }
    switch (s->index_step) {
      case want_record_count:
        s->index_records_left = s->int_value;
        // Bounds the loop by the blocks already decoded. With no blocks, a count of 0 ends the
        // loop without a record.
        if (s->index_records_left != s->blocks_done) return step_ends(status_corrupt);
        s->index_step = want_unpadded_size;
        break;
      case want_unpadded_size:
        s->index_digest.unpadded_sum += s->int_value;
        s->index_step = want_uncompressed_size;
        break;
      default:
        s->index_digest.uncompressed_sum += s->int_value;
        // The same chaining as record_digest_add, split up because the two sizes can arrive in
        // different calls.
        s->index_digest.crc =
            crc32_update(s->index_digest.crc, reinterpret_cast<const u8*>(&s->index_digest), sizeof(RecordDigest));
        --s->index_records_left;
        s->index_step = want_unpadded_size;
        break;
    }
  }
  s->state = at_index_padding;
  return step_moved_on;
}

StepResult run_at_index_padding(XzStreamDecoder* s, DecodeBuffers* b) {
  while ((s->index_bytes + (b->src_pos - s->input_mark)) & 3) {
    if (b->src_pos == b->src_len) {
      index_account_input(s, b);
      return step_ran_dry;
    }
    if (b->src[b->src_pos++] != 0) return step_ends(status_corrupt);
  }
  index_account_input(s, b);
  const u8* blocks = reinterpret_cast<const u8*>(&s->blocks_digest);
  const u8* records = reinterpret_cast<const u8*>(&s->index_digest);
  for (u32 i = 0; i < sizeof(RecordDigest); ++i)
    if (blocks[i] != records[i]) return step_ends(status_corrupt);
  s->state = at_index_crc32;
  return step_moved_on;
}

StepResult run_at_index_crc32(XzStreamDecoder* s, DecodeBuffers* b) {
  StepResult ret = match_stored_crc32(s, b);
  if (ret.kind != StepKind::moved_on) return ret;
  s->scratch_size = stream_footer_size;
  s->state = at_stream_footer;
  return step_moved_on;
}

StepResult run_at_stream_footer(XzStreamDecoder* s, DecodeBuffers* b) {
  if (!collect_into_scratch(s, b)) return step_ran_dry;
  const u8* f = s->scratch;
  if (f[10] != footer_magic[0] || f[11] != footer_magic[1]) return step_ends(status_corrupt);
  if (crc32_update(0, f + 4, 6) != read_le32(f)) return step_ends(status_corrupt);
  // index_bytes leaves out the Index's own CRC32, so the quotient is already the stored value, the
  // size in words less one: 8 bytes give 2, for 12 bytes with the CRC32. Testing the high half
  // keeps the cast from hiding a larger count.
  u64 index_words = s->index_bytes >> 2;
  if ((index_words >> 32) != 0 || read_le32(f + 4) != static_cast<u32>(index_words)) return step_ends(status_corrupt);
  if (f[8] != 0 || f[9] != s->check_id) return step_ends(status_corrupt);
  return step_ends(status_end);
}

}  // namespace xz
