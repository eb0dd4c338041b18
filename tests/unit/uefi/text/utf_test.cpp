// The shared UTF rules against hand-encoded characters at every length
// boundary, and the surrogate arithmetic against known pairs: the console,
// the formatter and the load-options count all rest on these.
#include <gtest/gtest.h>

#include <string>

#include "uefi/text/utf.hpp"

using namespace stub;

namespace {

struct EncodeCase {
  u32 code_point;
  std::string bytes;
};

TEST(Utf, EncodesEveryLengthAtItsBoundaries) {
  const EncodeCase cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0xe9, "\xc3\xa9"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0x20ac, "\xe2\x82\xac"},
      {0xfffd, "\xef\xbf\xbd"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1d800, "\xf0\x9d\xa0\x80"},
      {0x1f600, "\xf0\x9f\x98\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << c.code_point);
    char bytes[4] = {};
    const u32 n = encode_utf8(c.code_point, bytes);
    EXPECT_EQ(n, c.bytes.size());
    EXPECT_EQ(utf8_length(c.code_point), c.bytes.size());
    EXPECT_EQ(std::string(bytes, n), c.bytes);
  }
}

TEST(Utf, SurrogateClassesAtTheirEdges) {
  struct Case {
    u32 unit;
    bool high, low;
  } const cases[] = {
      {0xd7ff, false, false}, {0xd800, true, false}, {0xdbff, true, false},
      {0xdc00, false, true},  {0xdfff, false, true}, {0xe000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.unit);
    EXPECT_EQ(is_high_surrogate(c.unit), c.high);
    EXPECT_EQ(is_low_surrogate(c.unit), c.low);
    EXPECT_EQ(is_surrogate(c.unit), c.high || c.low);
  }
  EXPECT_TRUE(is_surrogate_code_point(0xd800));
  EXPECT_TRUE(is_surrogate_code_point(0xdfff));
  EXPECT_FALSE(is_surrogate_code_point(0xd7ff));
  EXPECT_FALSE(is_surrogate_code_point(0xe000));
  EXPECT_FALSE(is_surrogate_code_point(0x1d800));
  EXPECT_FALSE(is_surrogate_code_point(0x10dfff));
  // A surrogate unit taken alone counts as three bytes, as U+FFFD does.
  EXPECT_EQ(utf8_length(0xd800), 3u);
  EXPECT_EQ(utf8_length(0xdfff), utf8_length(replacement_character));
}

TEST(Utf, SurrogatePairs) {
  struct Case {
    u32 code_point, high, low;
  } const cases[] = {
      {0x10000, 0xd800, 0xdc00},
      {0x1f600, 0xd83d, 0xde00},
      {0x10ffff, 0xdbff, 0xdfff},
      {0x103ff, 0xd800, 0xdfff},
      {0x10400, 0xd801, 0xdc00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << c.code_point);
    EXPECT_EQ(high_surrogate_of(c.code_point), c.high);
    EXPECT_EQ(low_surrogate_of(c.code_point), c.low);
    EXPECT_EQ(code_point_of_pair(c.high, c.low), c.code_point);
    EXPECT_EQ(utf8_length(c.code_point), surrogate_pair_utf8_length);
  }
}

}  // namespace
