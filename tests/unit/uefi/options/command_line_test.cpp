// The class table, the parameter splitter, the item test and the number
// parsers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "uefi/options/command_line.hpp"
#include "uefi/text/ctype_table.hpp"
#include "uefi/text/number_parsers.hpp"

using namespace stub;

namespace {

// Every entry of the table against the class ranges of ISO 8859-1.
TEST(CtypeTable, AllEntries) {
  struct Range {
    int first, last;
    u8 classes;
  };
  const std::vector<Range> ranges = {
      {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0},
      {0x21, 0x2f, 0x10}, {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41},
      {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10}, {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02},
      {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00}, {0xa0, 0xa0, 0xa0},
      {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
      {0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02}};
  int next = 0;
  for (const Range& r : ranges) {
    ASSERT_EQ(r.first, next);
    for (int c = r.first; c <= r.last; ++c) EXPECT_EQ(ctype_table[c], r.classes) << std::hex << c;
    next = r.last + 1;
  }
  EXPECT_EQ(next, 256);
}

TEST(SkipWhitespace, StepsOverEveryBlank) {
  char text[] = "\t\n\v\f\r \xa0x";
  EXPECT_EQ(stub::skip_whitespace(text), text + 7);
  char only_blanks[] = " \t ";
  EXPECT_EQ(stub::skip_whitespace(only_blanks), only_blanks + 3);
  char empty[] = "";
  EXPECT_EQ(stub::skip_whitespace(empty), empty);
  char not_blank[] = "\x01\x85 ";  // control and C1 bytes are no white space
  EXPECT_EQ(stub::skip_whitespace(not_blank), not_blank);
}

// Splits a whole line; a parameter is (name, value or nullopt).
using Param = std::pair<std::string, std::optional<std::string>>;

std::vector<Param> split_all(std::string line) {
  std::vector<char> text(line.begin(), line.end());
  text.push_back(0);
  std::vector<Param> out;
  char* p = stub::skip_whitespace(text.data());
  while (*p != 0 && out.size() < 64) {
    char* name;
    char* value;
    p = stub::split_next_param(p, &name, &value);
    out.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  return out;
}

TEST(SplitNextParam, Lines) {
  const auto none = std::nullopt;
  struct Row {
    const char* line;
    std::vector<Param> params;
  };
  const std::vector<Row> rows = {
      {"a=1  b", {{"a", "1"}, {"b", none}}},
      {"=x", {{"=x", none}}},
      {"==x", {{"=", "x"}}},
      {"a=", {{"a", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"\"a b\" c", {{"a b", none}, {"c", none}}},
      {"a=\"b c\" d", {{"a", "b c"}, {"d", none}}},
      {"\"a=b c\" d", {{"a", "b c"}, {"d", none}}},
      {"\"a=\"b c\"\" d", {{"a", "b"}, {"c\"\"", none}, {"d", none}}},
      {"x\"y z\"w q", {{"x\"y z\"w", none}, {"q", none}}},
      {"\"unclosed rest of line", {{"unclosed rest of line", none}}},
      {"a=\"unclosed rest", {{"a", "unclosed rest"}}},
      {"\"", {{"", none}}},
      {"a\tb\nc\xa0" "d", {{"a", none}, {"b", none}, {"c", none}, {"d", none}}},
      {"  lead  trail  ", {{"lead", none}, {"trail", none}}},
  };
  for (const Row& r : rows) EXPECT_EQ(split_all(r.line), r.params) << r.line;
}

TEST(SplitNextParam, ReturnsTheNextParameter) {
  char text[] = "a=1  b";
  char* name;
  char* value;
  char* next = stub::split_next_param(text, &name, &value);
  EXPECT_EQ(next, text + 5);
  EXPECT_EQ(name, text);
  EXPECT_EQ(value, text + 2);
  // At the end of the line the next parameter starts at the NUL itself.
  char last[] = "b";
  EXPECT_EQ(stub::split_next_param(last, &name, &value), last + 1);
  EXPECT_EQ(value, nullptr);
}

TEST(OptionListHas, Items) {
  struct Row {
    const char* list;
    const char* item;
    u8 found;
  };
  for (Row r : {Row{"nochunk,novamap", "novamap", 1}, Row{"nochunk,novamap", "nochunk", 1},
                Row{"nochunk,novamap", "nova", 0}, Row{"nochunk,novamap", "no", 0},
                Row{"", "novamap", 0}, Row{"novamapx", "novamap", 0},
                Row{"NOVAMAP", "novamap", 0}, Row{",,debug", "debug", 1},
                Row{"debug,", "debug", 1}, Row{"a,b,c", "c", 1}, Row{"a,bc", "b", 0}}) {
    EXPECT_EQ(stub::option_list_has(r.list, r.item), r.found) << r.list << " / " << r.item;
  }
}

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
