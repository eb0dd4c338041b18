// The number parsers of option values: bases, signs, lists and ranges,
// size suffixes, and where each scan stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi/text/number_parsers.hpp"

using namespace stub;

namespace {

TEST(ParseUll, BasesAndEnds) {
  struct Row {
    const char* text;
    u32 base;
    u64 value;
    u32 end;  // offset of the character that stopped the scan
  };
  const std::vector<Row> rows = {
      {"0x1f", 0, 31, 4},     {"0X1F", 0, 31, 4},     {"0xg", 0, 0, 1},
      {"017", 0, 15, 3},      {"09", 0, 0, 1},        {"12abc", 0, 12, 2},
      {"0", 0, 0, 1},         {"", 0, 0, 0},          {"0x", 0, 0, 1},
      {"0xg", 16, 0, 2},      {"ff", 16, 255, 2},     {"0xFF", 16, 255, 4},
      {"FFz", 16, 255, 2},    {"12", 10, 12, 2},      {"0x12", 10, 0, 1},
      {"777", 8, 511, 3},     {"78", 8, 7, 1},        {"101", 2, 5, 3},
      {"z", 36, 0, 0},        {"+5", 0, 0, 0},        {"-5", 0, 0, 0},
      {" 5", 0, 0, 0},        {"18446744073709551615", 0, ~0ull, 20},
      {"18446744073709551616", 0, 0, 20},               {"0xffffffffffffffff1", 0, ~0ull << 4 | 1, 19},
  };
  for (const Row& r : rows) {
    const char* end = nullptr;
    EXPECT_EQ(stub::parse_ull(r.text, &end, r.base), r.value) << r.text << " base " << r.base;
    EXPECT_EQ(end, r.text + r.end) << r.text << " base " << r.base;
    EXPECT_EQ(stub::parse_ull(r.text, nullptr, r.base), r.value) << r.text;
  }
}

TEST(ParseLong, Signs) {
  struct Row {
    const char* text;
    s32 value;
    u32 end;
  };
  for (Row r : {Row{"-12", -12, 3}, Row{"12", 12, 2}, Row{"-", 0, 1}, Row{"--1", 0, 1},
                Row{"-0x10", -16, 5}, Row{"4294967295", -1, 10}, Row{"-2147483648", INT32_MIN, 11},
                Row{"4294967296", 0, 10}}) {
    const char* end = nullptr;
    EXPECT_EQ(stub::parse_long(r.text, &end, 0), r.value) << r.text;
    EXPECT_EQ(end, r.text + r.end) << r.text;
  }
}

TEST(ParseIntItem, Results) {
  struct Row {
    const char* text;
    s32 result;
    std::optional<s32> value;  // nullopt: *value_out not written
    u32 cursor;
  };
  const std::vector<Row> rows = {
      {"", 0, std::nullopt, 0},  {"7", 1, 7, 1},   {"7,8", 2, 7, 2}, {"7-9", 3, 7, 1},
      {"-7,", 2, -7, 3},         {"x", 0, 0, 0},   {"-x", 0, 0, 1},  {"0x10 ", 1, 16, 4},
  };
  for (const Row& r : rows) {
    const char* cursor = r.text;
    s32 value = 12345;
    EXPECT_EQ(stub::parse_int_item(&cursor, &value), r.result) << r.text;
    EXPECT_EQ(value, r.value.value_or(12345)) << r.text;
    EXPECT_EQ(cursor, r.text + r.cursor) << r.text;
    cursor = r.text;
    EXPECT_EQ(stub::parse_int_item(&cursor, nullptr), r.result) << r.text;
  }
  EXPECT_EQ(stub::parse_int_item(nullptr, nullptr), 0);
  const char* null_text = nullptr;
  EXPECT_EQ(stub::parse_int_item(&null_text, nullptr), 0);
}

TEST(ParseIntList, NumbersAndRanges) {
  struct Row {
    const char* text;
    u32 capacity;
    std::vector<s32> values;  // values[0] is the count
    u32 stop;
  };
  const std::vector<Row> rows = {
      {"1,3-5,9", 8, {5, 1, 3, 4, 5, 9}, 7},
      {"1,3-5,9", 0, {5}, 7},
      {"5-3", 8, {0, 5}, 2},
      {"1-5", 3, {4, 1, 2}, 2},
      {"1,2,3,4", 3, {2, 1, 2}, 4},
      {"", 8, {0}, 0},
      {"x", 8, {0}, 0},
      {"2-", 8, {0, 2}, 2},
      {"-3,-1", 8, {2, -3, -1}, 5},
  };
  for (const Row& r : rows) {
    std::vector<s32> values(10, -999);
    const char* stop = stub::parse_int_list(r.text, r.capacity, values.data());
    std::vector<s32> got(values.begin(), values.begin() + r.values.size());
    EXPECT_EQ(got, r.values) << r.text << " capacity " << r.capacity;
    EXPECT_EQ(stop, r.text + r.stop) << r.text << " capacity " << r.capacity;
    // Nothing is written at or beyond the capacity.
    for (size_t i = r.capacity == 0 ? 1 : r.capacity; i < values.size(); ++i)
      EXPECT_EQ(values[i], -999) << r.text << " index " << i;
  }
}

TEST(ParseSizeSuffixed, Suffixes) {
  struct Row {
    const char* text;
    u64 value;
    u32 end;
  };
  for (Row r : {Row{"4K", 4096, 2}, Row{"4k", 4096, 2}, Row{"3M", 3ull << 20, 2},
                Row{"1g", 1ull << 30, 2}, Row{"2T", 2ull << 40, 2}, Row{"1p", 1ull << 50, 2},
                Row{"1e", 1ull << 60, 2}, Row{"0x1e", 30, 4}, Row{"16x", 16, 2},
                Row{"16", 16, 2}, Row{"32E", 0, 3}, Row{"K", 0, 1}}) {
    const char* end = nullptr;
    EXPECT_EQ(stub::parse_size_suffixed(r.text, &end), r.value) << r.text;
    EXPECT_EQ(end, r.text + r.end) << r.text;
  }
}

}  // namespace
