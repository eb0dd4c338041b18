/*
 * Walks from the file's end to its first stream, using each footer to find the Index and the Index
 * to find the stream's start. Only the stream starting at offset 0 gives the result; malformed
 * structure gives nullopt.
 */
#include "tools/xz/stream_size.hpp"

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// Low seven bits come first: 0x80 0x01 gives 128. Nine bytes at most are taken, and `at` stays
// advanced on failure.
bool read_varint(const uint8_t* p, size_t end, size_t& at, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 63; shift += 7) {
    if (at >= end) return false;
    uint8_t b = p[at++];
    value |= uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) return true;
  }
  return false;
}

}  // namespace

std::optional<uint64_t> first_stream_unpacked_size(const uint8_t* data, size_t size) {
  size_t end = size;
  for (;;) {
    while (end >= 4 && le32(data + end - 4) == 0) end -= 4;  // Stream Padding
    if (end < 24 || data[end - 2] != 'Y' || data[end - 1] != 'Z') return std::nullopt;
    const uint8_t* footer = data + end - 12;
    // The footer stores the size in four-byte units less one: 1 means 8 bytes.
    uint64_t index_size = (uint64_t{le32(footer + 4)} + 1) * 4;
    if (index_size > end - 24) return std::nullopt;
    size_t index_start = end - 12 - index_size;
    size_t at = index_start;
    size_t index_end = end - 12 - 4;
    if (data[at++] != 0) return std::nullopt;
    uint64_t records = 0;
    if (!read_varint(data, index_end, at, records)) return std::nullopt;
    uint64_t blocks = 0, unpacked = 0;
    for (uint64_t i = 0; i < records; ++i) {
      uint64_t unpadded = 0, uncompressed = 0;
      if (!read_varint(data, index_end, at, unpadded) || !read_varint(data, index_end, at, uncompressed))
        return std::nullopt;
      // Blocks are padded to four bytes, so 61 occupies 64.
      blocks += (unpadded + 3) & ~uint64_t{3};
      unpacked += uncompressed;
    }
    if (blocks + 12 > index_start) return std::nullopt;
    size_t stream_start = index_start - blocks - 12;
    if (stream_start == 0) return unpacked;
    end = stream_start;
  }
}
