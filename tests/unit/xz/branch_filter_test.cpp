// The ARM branch filter: conversion of BL offsets, block-relative positions,
// and the tail that no whole group covers.
#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

BranchFilter at_offset(u32 offset) {
  BranchFilter f{};
  branch_filter_reset(&f);
  f.stream_offset = offset;
  return f;
}

struct ConvertCase {
  const char* name;
  u32 offset;
  Bytes in, out;
  u32 converted;
};

class ArmConvertTest : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ArmConvertTest, ConvertsWholeGroups) {
  const ConvertCase& c = GetParam();
  BranchFilter f = at_offset(c.offset);
  Bytes buf = c.in;
  EXPECT_EQ(arm_branch_convert(&f, buf.data(), static_cast<u32>(buf.size())), c.converted);
  EXPECT_EQ(buf, c.out);
  EXPECT_EQ(f.stream_offset, c.offset);  // the callers advance it
}

INSTANTIATE_TEST_SUITE_P(
    Groups, ArmConvertTest,
    ::testing::Values(
        ConvertCase{"three_bytes", 0, {0x00, 0x00, 0xeb}, {0x00, 0x00, 0xeb}, 0},
        ConvertCase{"seven_bytes", 0, {0, 0, 0, 0xeb, 0, 0, 0xeb}, {0xfe, 0xff, 0xff, 0xeb, 0, 0, 0xeb}, 4},
        ConvertCase{"offset_0x100", 0x100, {0x02, 0x01, 0x00, 0xeb}, {0xc0, 0x00, 0x00, 0xeb}, 4},
        ConvertCase{"zero_at_zero", 0, {0x00, 0x00, 0x00, 0xeb}, {0xfe, 0xff, 0xff, 0xeb}, 4},
        ConvertCase{"only_byte_3_counts", 0,
                    {0xeb, 0xeb, 0xeb, 0x00, 0x12, 0x34, 0x56, 0xeb},
                    {0xeb, 0xeb, 0xeb, 0x00, 0x0f, 0x34, 0x56, 0xeb}, 8},
        ConvertCase{"not_bl", 0, {0x10, 0x20, 0x30, 0xea}, {0x10, 0x20, 0x30, 0xea}, 4},
        ConvertCase{"field_cut_to_24_bits", 8, {0x00, 0x00, 0x00, 0xeb}, {0xfc, 0xff, 0xff, 0xeb}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Encoder side of the filter, for building blocks: absolute targets.
Bytes arm_encode(Bytes b) {
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    if (b[i + 3] != 0xeb) continue;
    u32 v = b[i] | b[i + 1] << 8 | b[i + 2] << 16;
    u32 t = ((v << 2) + static_cast<u32>(i) + 8) >> 2;
    b[i] = static_cast<u8>(t);
    b[i + 1] = static_cast<u8>(t >> 8);
    b[i + 2] = static_cast<u8>(t >> 16);
  }
  return b;
}

class BranchBlockTest : public BootHeapTest {};

TEST_F(BranchBlockTest, PositionsAreBlockRelativeAndTheTailStays) {
  // Ten bytes: two whole groups and two bytes behind them that stay as
  // decoded, even though they look like half a BL.
  const Bytes plain = {0x10, 0x00, 0x00, 0xeb, 0x20, 0x00, 0x00, 0xeb, 0x00, 0xeb};
  const Bytes encoded = arm_encode(plain);
  ASSERT_NE(encoded, plain);
  ASSERT_EQ(Bytes(encoded.begin() + 8, encoded.end()), (Bytes{0x00, 0xeb}));
  TestBlock blk{stored_lzma2(encoded), plain, true};
  Bytes s = make_stream({blk, blk});
  Bytes both = plain;
  both.insert(both.end(), plain.begin(), plain.end());
  OneShotResult r = decode_one_shot(s, both.size());
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.out, both);
  // The multi-call modes, a few bytes a call, deliver the same.
  for (DecoderMode mode : {mode_fixed_window, mode_grow}) {
    MultiCallResult m = decode_multi_call(s, mode, 4096, {3, 1, 7}, {1, 2, 5, 3});
    EXPECT_EQ(m.status, status_end) << mode;
    EXPECT_EQ(m.out, both) << mode;
    EXPECT_FALSE(m.wrote_past_limit);
  }
}

}  // namespace
}  // namespace xz
