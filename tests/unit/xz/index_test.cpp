// The Index and Stream Footer, verified against the blocks decoded.
#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

// Builds whole streams whose blocks, Index and Stream Footer agree or differ in one chosen point,
// then decodes them. The helpers make each part separately, so a damaged Index or footer can be
// joined to good blocks. index_cases pairs each stream with the expected message and output, and
// IndexTest runs them in one call. The last test skips the block data and sets the decoder's state
// by hand, to check an Index with large sizes.
const Bytes plain_a = {'f', 'i', 'r', 's', 't'};
const Bytes plain_b = {'s', 'e', 'c', 'o', 'n', 'd', ' ', 'b', 'l', 'o', 'c', 'k'};

TestBlock block_of(const Bytes& p) { return TestBlock{stored_lzma2(p), p}; }

// A stream from built blocks with an Index and footer given by the test.
Bytes assemble(const std::vector<TestBlock>& blocks, const Bytes& index, const Bytes& footer, u8 check = 1) {
  // Index and footer are copied in as given, with no check that they fit the blocks; only the
  // header and the blocks are built here from check.
  Bytes s = stream_header(check);
  for (const TestBlock& b : blocks) {
    BuiltBlock built = build_block(b, check);
    s.insert(s.end(), built.bytes.begin(), built.bytes.end());
  }
  s.insert(s.end(), index.begin(), index.end());
  s.insert(s.end(), footer.begin(), footer.end());
  return s;
}

// Builds the block only to learn its two sizes. The check must be the one used in the stream,
// because Unpadded Size counts the check field: with CRC32, plain_a gives 12 header + 9 data + 4
// check = 25.
std::pair<u64, u64> record_of(const TestBlock& b, u8 check = 1) {
  BuiltBlock built = build_block(b, check);
  return {built.unpadded, built.uncompressed};
}

// Backward Size is stored as the Index size in four-byte units less one, so a 12-byte Index gives
// 2. backward_delta moves that value while the footer's CRC32 is still made to match.
Bytes footer_for(const Bytes& index, u8 check = 1, int backward_delta = 0) {
  return stream_footer(check, static_cast<u32>(index.size() / 4 - 1 + backward_delta));
}

struct IndexCase {
  const char* name;
  Bytes stream;
  // An empty message means the stream must decode and give want; otherwise decoding must fail with
  // just this message.
  const char* message;
  Bytes want;
};

std::vector<IndexCase> index_cases() {
  const TestBlock a = block_of(plain_a), b = block_of(plain_b);
  const auto ra = record_of(a), rb = record_of(b);
  Bytes both = plain_a;
  both.insert(both.end(), plain_b.begin(), plain_b.end());
  // The bytes are 00 02 19 05 20 0c, two bytes of padding and the CRC32. The padding must exist
  // for the bad_padding case below.
  Bytes idx2 = index_field({ra, rb});
  // Count and totals equal the true ones, so this is caught only if the comparison depends on the
  // order of the records.
  Bytes swapped = index_field({rb, ra});
  Bytes one_more = index_field({ra, rb, rb});
  Bytes one_less = index_field({ra});
  // The record says 28 instead of 25, since Unpadded Size must leave Block Padding out.
  Bytes with_padding = index_field({{ra.first + 3, ra.second}, rb});  // 5 bytes stored: 9 data, 3 padding
  Bytes bad_padding = idx2;
  bad_padding.resize(idx2.size() - 4);  // the CRC32 is made again over the change
  bad_padding.back() = 1;                // the last Index Padding byte
  put_le32(bad_padding, crc32_of(bad_padding));
  Bytes bad_crc = idx2;
  bad_crc.back() ^= 1;
  Bytes empty_index = index_field({});
  Bytes footer_bad_magic = footer_for(idx2);
  // Byte 11 is the last of the footer's two magic bytes.
  footer_bad_magic[11] = 'Y';
  Bytes footer_bad_crc = footer_for(idx2);
  footer_bad_crc[0] ^= 1;
  // Footer Stream Flags other than the header's, with their right CRC32.
  auto footer_flags = [&](u8 reserved, u8 check) {
    Bytes f = footer_for(idx2);
    f[8] = reserved;
    f[9] = check;
    Bytes crc;
    // The footer's CRC32 covers bytes 4 to 9, Backward Size and Stream Flags, and is stored in
    // bytes 0 to 3. Making it again leaves the flags as the only possible cause of a refusal.
    put_le32(crc, crc32_of(Bytes(f.begin() + 4, f.begin() + 10)));
    std::copy(crc.begin(), crc.end(), f.begin());
    return f;
  };
  Bytes stream = assemble({a, b}, idx2, footer_for(idx2));
  Bytes second = make_stream({block_of(plain_b)});

  // footer_flags_as_the_header is the control: it shows that the lambda's footers are accepted
  // when the flags agree. The last three cases put bytes behind a complete stream; one-shot
  // decoding still succeeds and gives the first stream's output only.
  return {
      {"two_blocks", stream, "", both},
      {"no_blocks", assemble({}, empty_index, footer_for(empty_index)), "", {}},
      {"records_one_more", assemble({a, b}, one_more, footer_for(one_more)), corrupt_text, {}},
      {"records_one_less", assemble({a, b}, one_less, footer_for(one_less)), corrupt_text, {}},
      {"records_swapped", assemble({a, b}, swapped, footer_for(swapped)), corrupt_text, {}},
      {"unpadded_size_with_block_padding", assemble({a, b}, with_padding, footer_for(with_padding)),
       corrupt_text, {}},
      {"index_padding_not_zero", assemble({a, b}, bad_padding, footer_for(bad_padding)), corrupt_text, {}},
      {"index_crc32", assemble({a, b}, bad_crc, footer_for(bad_crc)), corrupt_text, {}},
      {"footer_magic", assemble({a, b}, idx2, footer_bad_magic), corrupt_text, {}},
      {"footer_crc32", assemble({a, b}, idx2, footer_bad_crc), corrupt_text, {}},
      {"footer_flags_reserved_byte", assemble({a, b}, idx2, footer_flags(0x01, 0x01)), corrupt_text, {}},
      {"footer_flags_reserved_check_bits", assemble({a, b}, idx2, footer_flags(0x00, 0x11)), corrupt_text, {}},
      {"footer_flags_check_none", assemble({a, b}, idx2, footer_flags(0x00, 0x00)), corrupt_text, {}},
      {"footer_flags_as_the_header", assemble({a, b}, idx2, footer_flags(0x00, 0x01)), "", both},
      {"backward_size_one_too_large", assemble({a, b}, idx2, footer_for(idx2, 1, 1)), corrupt_text, {}},
      {"backward_size_one_too_small", assemble({a, b}, idx2, footer_for(idx2, 1, -1)), corrupt_text, {}},
      {"footer_says_crc32_header_none",
       assemble({a, b}, index_field({record_of(a, 0), record_of(b, 0)}),
                footer_for(index_field({record_of(a, 0), record_of(b, 0)}), 1), 0),
       corrupt_text, {}},
      {"stream_padding_behind", [&] { Bytes s = stream; s.resize(s.size() + 12, 0); return s; }(), "", both},
      {"second_stream_behind", [&] { Bytes s = stream; s.insert(s.end(), second.begin(), second.end()); return s; }(),
       "", both},
      {"garbage_behind", [&] { Bytes s = stream; s.push_back(0x55); return s; }(), "", both},
  };
}

class IndexTest : public BootHeapTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(IndexTest, VerifiesAgainstTheBlocks) {
  const IndexCase& c = GetParam();
  OneShotResult r = decode_one_shot(c.stream, 1 << 16, c.want.size());
  if (*c.message == '\0') {
    EXPECT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.out, c.want);
  } else {
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, IndexTest, ::testing::ValuesIn(index_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The carried stream's Index: one record of 5,573,987 and 21,578,468 bytes,
// twelve bytes with the padding, and a Backward Size of 3.
TEST_F(BootHeapTest, CarriedIndexIsAccepted) {
  Bytes idx = index_field({{5'573'987, 21'578'468}});
  // Both sizes lie between 2^21 and 2^28, so each takes four bytes at seven bits a byte: 2 + 8 + 2
  // padding + 4 CRC32 = 16, and 16 / 4 - 1 = 3.
  ASSERT_EQ(idx.size(), 16u);
  EXPECT_EQ(Bytes(idx.begin(), idx.begin() + 2), (Bytes{0x00, 0x01}));
  EXPECT_EQ(Bytes(idx.begin() + 10, idx.begin() + 12), (Bytes{0x00, 0x00}));
  Bytes tail = idx;
  Bytes footer = stream_footer(1, 3);
  tail.insert(tail.end(), footer.begin(), footer.end());

  // A multi-call decoder that has just finished the carried block.
  XzStreamDecoder* s = xz_stream_open(mode_grow, 0);
  s->state = at_block_start;
  s->check_id = 1;
  // The count and the digest stand in for the decoded block. Both must match the Index's single
  // record, or the decoder would report corruption.
  s->blocks_done = 1;
  record_digest_add(&s->blocks_digest, 5'573'987, 21'578'468);
  u8 out[1];
  DecodeBuffers b{tail.data(), 0, static_cast<u32>(tail.size()), out, 0, 1};
  EXPECT_EQ(xz_stream_decode(s, &b), status_end);
  EXPECT_EQ(b.src_pos, tail.size());
  // index_bytes leaves out the CRC32, while src_pos above also covers it and the footer.
  EXPECT_EQ(s->index_bytes, 12u);
  xz_stream_close(s);
}

}  // namespace
}  // namespace xz
