// memcmp, strcmp, strncmp, strlen, strnlen, memchr, strrchr and strstr
// against the C library on tables of cases. Results of the comparisons are
// checked by sign only, which is all the standard promises.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/string_routines.hpp"
#include "tests/unit/support/guarded_buffer.hpp"

namespace {

// Folds a comparison result to -1, 0 or 1, since two correct routines may differ in size: -25
// gives 0 - 1 = -1, just as -1 does.
int sign(int v) { return (v > 0) - (v < 0); }

struct ComparePair {
  const char* a;
  const char* b;
};
// Bytes above 0x7f must compare as unsigned char.
const ComparePair compare_pairs[] = {
    {"", ""},           {"a", ""},          {"", "a"},          {"abc", "abc"},   {"abc", "abd"},
    {"abd", "abc"},     {"ab", "abc"},      {"abc", "ab"},      {"\x80", "\x7f"}, {"\x7f", "\x80"},
    {"\xff", "\x01"},   {"memory", "memorz"}, {"#size-cells", "#address-cells"},
};

TEST(StringScan, StrcmpAgreesInSign) {
  for (const ComparePair& p : compare_pairs)
    EXPECT_EQ(sign(tavik_strcmp(p.a, p.b)), sign(std::strcmp(p.a, p.b))) << p.a << " vs " << p.b;
}

// Limits run from 0, where any pair must compare equal, past the point where the pairs part: "abc"
// and "abd" are equal at n=2 and differ from n=3, "memory" and "memorz" differ only from n=6.
TEST(StringScan, StrncmpAgreesInSignForEveryLimit) {
  for (const ComparePair& p : compare_pairs) {
    for (size_t n = 0; n <= 8; ++n)
      EXPECT_EQ(sign(tavik_strncmp(p.a, p.b, n)), sign(std::strncmp(p.a, p.b, n))) << p.a << " vs " << p.b << " n=" << n;
  }
}

TEST(StringScan, MemcmpAgreesInSignAndLooksPastNul) {
  struct Case {
    std::string a, b;
  };
  // The explicit length 3 keeps the byte behind the NUL in the string. A comparison that stopped
  // at the NUL would call this pair equal, while memcmp must see 'b' against 'c'.
  const Case cases[] = {
      {"", ""}, {std::string("a\0b", 3), std::string("a\0c", 3)}, {"\x90xyz", "\x10xyz"},
      {"same bytes", "same bytes"}, {"zzz", "zzy"},
  };
  for (const Case& c : cases) {
    const size_t n = std::min(c.a.size(), c.b.size());
    EXPECT_EQ(sign(tavik_memcmp(c.a.data(), c.b.data(), n)), sign(std::memcmp(c.a.data(), c.b.data(), n)));
  }
}

TEST(StringScan, LengthsMatch) {
  const char* texts[] = {"", "a", "abc", "four", "a longer text of thirty bytes!"};
  for (const char* t : texts) {
    EXPECT_EQ(tavik_strlen(t), std::strlen(t)) << t;
    // Limits fall below, at and above the text lengths: "four" must give 0, 1, 3, 4 and 4.
    for (size_t limit : {0u, 1u, 3u, 4u, 100u}) EXPECT_EQ(tavik_strnlen(t, limit), strnlen(t, limit)) << t << " " << limit;
  }
}

TEST(StringScan, BoundedScansStopAtTheirLimit) {
  // No NUL anywhere: the limit is all that keeps these inside the buffer.
  const std::vector<uint8_t> bytes(37, 'x');
  // With the default back edge and alignment 1, byte 36 is the last one before the guard page, so
  // reading text[37] faults.
  GuardedBuffer buffer(bytes);
  const char* text = reinterpret_cast<const char*>(buffer.data());
  EXPECT_EQ(tavik_strnlen(text, bytes.size()), bytes.size());
  EXPECT_EQ(tavik_memchr(text, 'y', bytes.size()), nullptr);
  EXPECT_EQ(tavik_memcmp(text, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(tavik_strncmp(text, reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0);
}

TEST(StringScan, MemchrFindsTheFirstMatch) {
  // Eight bytes in all. The 'c' at index 3 lies behind the first NUL, so it is found only from
  // limit 4 on, and a search that ended at the NUL would miss it.
  const char text[] = "ab\0cab\xe9";
  const size_t n = sizeof text;  // includes the final NUL
  // The wanted value is converted to unsigned char: 0x1e9 must find the 0xe9 at index 6, as 0xe9
  // itself does.
  const int wanted[] = {'a', 'b', 'c', 0, 0xe9, 0x1e9, 'z'};
  for (int c : wanted) {
    for (size_t limit = 0; limit <= n; ++limit)
      EXPECT_EQ(tavik_memchr(text, c, limit), std::memchr(text, c, limit)) << "c=" << c << " limit=" << limit;
  }
}

TEST(StringScan, StrrchrFindsTheLastMatchAndTheTerminator) {
  const char* texts[] = {"", "a", "abcabc", "/soc/memory@0", "no slash"};
  // Searching for 0 must return the terminator's address, not null; for "" that is the start of
  // the text.
  const int wanted[] = {'a', 'c', '/', 0, 'z'};
  for (const char* t : texts) {
    for (int c : wanted) EXPECT_EQ(tavik_strrchr(t, c), std::strrchr(t, c)) << t << " c=" << c;
  }
}

TEST(StringScan, StrstrMatchesCLibrary) {
  struct Case {
    const char* haystack;
    const char* needle;
  };
  // "aaab" with "aab" fails at the third character and must resume at index 1, not behind the part
  // already matched. An empty needle matches at the start of the haystack.
  const Case cases[] = {
      {"", ""},          {"abc", ""},           {"", "a"},          {"efi=novamap", "novamap"}, {"aaab", "aab"},
      {"abc", "abcd"},   {"quiet dtb=a dtb=b", "dtb="}, {"abcabd", "abd"}, {"x", "x"},   {"ab", "b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tavik_strstr(c.haystack, c.needle), std::strstr(c.haystack, c.needle)) << c.haystack << " / " << c.needle;
}

}  // namespace
