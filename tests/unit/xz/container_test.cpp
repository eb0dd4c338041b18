// The container states from the Stream Header to the block's Check, with
// hand-made streams: each row one rule of the format as this decoder reads it.
#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

const Bytes plain = {'t', 'a', 'v', 'i', 'k', ' ', 'b', 'o', 'o', 't', ' ', 'w', 'r', 'a', 'p'};  // 15 bytes

// A block of the plain bytes in one stored chunk, under a given header.
TestBlock with_header(const Bytes& header) { return TestBlock{stored_lzma2(plain), plain, false, header}; }
TestBlock with_fields(const Bytes& fields) { return with_header(block_header(fields)); }

// A Block Header with exactly these bytes after the size byte, no padding
// added, and its CRC32.
Bytes exact_header(const Bytes& fields) {
  Bytes h = {static_cast<u8>((fields.size() + 1 + 4) / 4 - 1)};
  h.insert(h.end(), fields.begin(), fields.end());
  put_le32(h, crc32_of(h));
  return h;
}

struct ContainerCase {
  const char* name;
  Bytes stream;
  const char* message;  // empty: decodes to plain
};

std::vector<ContainerCase> container_cases() {
  const u32 data_size = static_cast<u32>(stored_lzma2(plain).size());  // 19
  Bytes big_header = {0x00, 0x21, 0x01, 0x00};
  big_header.resize(1019, 0);
  Bytes crc64_header = {0xfd, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x04};
  put_le32(crc64_header, crc32_of({0x00, 0x04}));
  Bytes bad_crc_unsupported = {0xfd, '7', 'z', 'X', 'Z', 0x00, 0x01, 0x00, 0, 0, 0, 0};
  Bytes good = make_stream({with_fields({0x00, 0x21, 0x01, 0x00})});
  auto replace_head = [&](Bytes head) {
    Bytes s = good;
    std::copy(head.begin(), head.end(), s.begin());
    return s;
  };
  Bytes wrong_magic = replace_head({0xfd, '7', 'z', 'X', 'Y', 0x00});
  // Stream Flags with their right CRC32: the reserved byte, the reserved
  // upper bits of the check byte.
  auto with_flags = [&](u8 reserved, u8 check) {
    Bytes h = {0xfd, '7', 'z', 'X', 'Z', 0x00, reserved, check};
    put_le32(h, crc32_of({reserved, check}));
    return replace_head(h);
  };
  Bytes footer_none = good;  // header says None below, footer CRC32

  return {
      {"carried_block_header", make_stream({with_fields({0x01, 0x07, 0x00, 0x21, 0x01, 0x1a})}), ""},
      {"header_of_1024_bytes", make_stream({with_fields(big_header)}), ""},
      {"three_filters", make_stream({with_fields({0x02, 0x00, 0x21, 0x01, 0x00})}), unsupported_text},
      {"four_filters", make_stream({with_fields({0x03, 0x00, 0x21, 0x01, 0x00})}), unsupported_text},
      {"reserved_flag_bit", make_stream({with_fields({0x20, 0x21, 0x01, 0x00})}), unsupported_text},
      {"compressed_size_exact", make_stream({with_fields({0x40, static_cast<u8>(data_size), 0x21, 0x01, 0x00})}), ""},
      {"compressed_size_smaller",
       make_stream({with_fields({0x40, static_cast<u8>(data_size - 1), 0x21, 0x01, 0x00})}), corrupt_text},
      {"compressed_size_larger",
       make_stream({with_fields({0x40, static_cast<u8>(data_size + 1), 0x21, 0x01, 0x00})}), corrupt_text},
      {"uncompressed_size_exact", make_stream({with_fields({0x80, 15, 0x21, 0x01, 0x00})}), ""},
      {"uncompressed_size_smaller", make_stream({with_fields({0x80, 14, 0x21, 0x01, 0x00})}), corrupt_text},
      {"uncompressed_size_larger", make_stream({with_fields({0x80, 16, 0x21, 0x01, 0x00})}), corrupt_text},
      {"both_sizes", make_stream({with_fields({0xc0, static_cast<u8>(data_size), 15, 0x21, 0x01, 0x00})}), ""},
      {"size_running_out_of_header", make_stream({with_header(exact_header({0x40, 0x80, 0x80}))}), corrupt_text},
      {"size_with_zero_last_byte", make_stream({with_fields({0x40, 0x93, 0x00, 0x21, 0x01, 0x00})}), corrupt_text},
      {"arm_filter_with_start_offset",
       make_stream({with_fields({0x01, 0x07, 0x04, 0, 0, 0, 0, 0x21, 0x01, 0x00})}), unsupported_text},
      {"x86_filter_first", make_stream({with_fields({0x01, 0x04, 0x00, 0x21, 0x01, 0x00})}), unsupported_text},
      {"first_filter_flags_cut", make_stream({with_header(exact_header({0x41, 0x13, 0x07}))}), unsupported_text},
      {"lzma2_filter_flags_cut", make_stream({with_header(exact_header({0x40, 0x13, 0x21}))}), corrupt_text},
      {"last_filter_not_lzma2", make_stream({with_fields({0x00, 0x03, 0x01, 0x00})}), unsupported_text},
      {"lzma2_properties_size_2", make_stream({with_fields({0x00, 0x21, 0x02, 0x00, 0x00})}), unsupported_text},
      {"lzma2_property_missing", make_stream({with_header(exact_header({0x00, 0x21, 0x01}))}), corrupt_text},
      {"dictionary_property_40", make_stream({with_fields({0x00, 0x21, 0x01, 40})}), unsupported_text},
      {"dictionary_property_39", make_stream({with_fields({0x00, 0x21, 0x01, 39})}), ""},
      {"header_padding_not_zero", make_stream({with_fields({0x00, 0x21, 0x01, 0x00, 0x00, 0x00, 0x01})}),
       unsupported_text},
      {"check_none", make_stream({with_fields({0x00, 0x21, 0x01, 0x00})}, 0), ""},
      {"wrong_magic", wrong_magic, bad_magic_text},
      {"wrong_flags_crc_before_unsupported_flags", replace_head(bad_crc_unsupported), corrupt_text},
      {"crc64_flags", replace_head(crc64_header), unsupported_text},
      {"reserved_flags_byte", with_flags(0x01, 0x01), unsupported_text},
      {"reserved_flags_byte_top_bit", with_flags(0x80, 0x01), unsupported_text},
      {"reserved_check_bits", with_flags(0x00, 0x11), unsupported_text},
      {"reserved_check_top_bit", with_flags(0x00, 0x81), unsupported_text},
      {"check_type_2", with_flags(0x00, 0x02), unsupported_text},
  };
}

class ContainerTest : public BootHeapTest, public ::testing::WithParamInterface<ContainerCase> {};

TEST_P(ContainerTest, FollowsTheRule) {
  const ContainerCase& c = GetParam();
  OneShotResult r = decode_one_shot(c.stream, 1 << 16, plain.size());
  if (*c.message == '\0') {
    EXPECT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.out, plain);
  } else {
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_EQ(heap_live, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rules, ContainerTest, ::testing::ValuesIn(container_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class ContainerDetailTest : public BootHeapTest {
 protected:
  DecodeStatus decode(const Bytes& in, DecodeBuffers& b, Bytes& out) {
    out.assign(1 << 16, 0);
    XzStreamDecoder* s = xz_stream_open(mode_one_shot, 0);
    b = DecodeBuffers{in.data(), 0, static_cast<u32>(in.size()), out.data(), 0, unbounded_output};
    DecodeStatus status = xz_stream_decode(s, &b);
    xz_stream_close(s);
    return status;
  }
};

TEST_F(ContainerDetailTest, BlockPaddingMustBeZeroAndIsAbsentForWholeWords) {
  // 15 plain bytes stored: 19 bytes of data, one byte of padding.
  Bytes s = make_stream({with_fields({0x00, 0x21, 0x01, 0x00})});
  const size_t padding_at = 12 + 12 + 19;
  ASSERT_EQ(s[padding_at], 0);
  Bytes damaged = s;
  damaged[padding_at] = 1;
  EXPECT_EQ(decode_one_shot(damaged, 1 << 16).message, corrupt_text);

  // 16 bytes stored: 20 bytes of data, no padding; the Check follows at once.
  Bytes sixteen(16, 'x');
  Bytes t = make_stream({TestBlock{stored_lzma2(sixteen), sixteen, false, {}}});
  OneShotResult r = decode_one_shot(t, 16);
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.out, sixteen);
}

TEST_F(ContainerDetailTest, CheckNoneHasNoCheckFieldAndNoFourInTheIndex) {
  Bytes s = make_stream({with_fields({0x00, 0x21, 0x01, 0x00})}, 0);
  // Header 12 + data 19 = 31: the Index record says 31, not 35.
  const size_t index_at = 12 + 12 + 20;
  EXPECT_EQ(Bytes(s.begin() + index_at, s.begin() + index_at + 4), (Bytes{0x00, 0x01, 31, 15}));
  Bytes out;
  DecodeBuffers b;
  EXPECT_EQ(decode(s, b, out), status_end);
}

TEST_F(ContainerDetailTest, CutAnywhereIsCorruptWithPositionsPutBack) {
  Bytes s = make_stream({with_fields({0x01, 0x07, 0x00, 0x21, 0x01, 0x1a})});
  for (size_t n = 0; n < s.size(); ++n) {
    Bytes cut(s.begin(), s.begin() + n);
    Bytes out;
    DecodeBuffers b;
    EXPECT_EQ(decode(cut, b, out), status_corrupt) << n;
    EXPECT_EQ(b.src_pos, 0u) << n;
    EXPECT_EQ(b.dst_pos, 0u) << n;
  }
}

TEST_F(ContainerDetailTest, CheckByteMismatchIsCorrupt) {
  Bytes s = make_stream({with_fields({0x00, 0x21, 0x01, 0x00})});
  for (size_t k = 0; k < 4; ++k) {
    Bytes damaged = s;
    damaged[12 + 12 + 20 + k] ^= 0x10;
    EXPECT_EQ(decode_one_shot(damaged, 1 << 16).message, corrupt_text) << k;
  }
}

struct IntegerCase {
  Bytes bytes;
  DecodeStatus status;
  u64 value;
};

class MultibyteIntegerTest : public BootHeapTest, public ::testing::WithParamInterface<IntegerCase> {};

TEST_P(MultibyteIntegerTest, ReadsOrRefuses) {
  const IntegerCase& c = GetParam();
  XzStreamDecoder* s = xz_stream_open(mode_one_shot, 0);
  u32 pos = 0;
  DecodeStatus st = read_multibyte_integer(s, c.bytes.data(), &pos, static_cast<u32>(c.bytes.size()));
  EXPECT_EQ(st, c.status);
  if (st == status_end) {
    EXPECT_EQ(s->int_value, c.value);
    EXPECT_EQ(pos, c.bytes.size());
  }
  xz_stream_close(s);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, MultibyteIntegerTest,
    ::testing::Values(IntegerCase{{0x00}, status_end, 0}, IntegerCase{{0x7f}, status_end, 127},
                      IntegerCase{{0x80, 0x01}, status_end, 128},
                      IntegerCase{{0x80, 0x00}, status_corrupt, 0},
                      IntegerCase{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, status_end,
                                  0x7fffffffffffffffull},
                      IntegerCase{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80}, status_corrupt, 0},
                      IntegerCase{{0x80, 0x80}, status_progress, 0}));

TEST_F(BootHeapTest, MultibyteIntegerContinuesAcrossCalls) {
  XzStreamDecoder* s = xz_stream_open(mode_one_shot, 0);
  const u8 first[] = {0xe3, 0x9a};
  const u8 second[] = {0xd4, 0x02};  // 5,573,987 across two pieces
  u32 pos = 0;
  EXPECT_EQ(read_multibyte_integer(s, first, &pos, 2), status_progress);
  pos = 0;
  EXPECT_EQ(read_multibyte_integer(s, second, &pos, 2), status_end);
  EXPECT_EQ(s->int_value, 5'573'987u);
  xz_stream_close(s);
}

}  // namespace
}  // namespace xz
