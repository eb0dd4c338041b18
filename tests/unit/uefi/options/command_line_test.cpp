// The parameter splitter and the item test of the command-line scan.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "uefi/options/command_line.hpp"

using namespace stub;

namespace {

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

}  // namespace
