// The formatter against its tables. The tests run under qemu-arm, so every
// variadic argument, 64-bit ones included, travels exactly as on the target.
#include "uefi/text/format.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace stub;

namespace {

using Formatter = std::function<u32(char*, u32)>;

// Binds a format and its arguments; the final call is a real variadic call
// with the arguments' own types.
template <typename... Args>
Formatter fmt(const char* format, Args... args) {
  return [=](char* buffer, u32 size) { return stub::snprintf(buffer, size, format, args...); };
}

struct Case {
  const char* label;
  Formatter run;
  std::string expected;  // may hold NUL bytes
};

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    char buffer[128];
    memset(buffer, 0x7e, sizeof(buffer));
    u32 length = c.run(buffer, sizeof(buffer));
    EXPECT_EQ(length, c.expected.size()) << c.label;
    EXPECT_EQ(std::string(buffer, length < sizeof(buffer) ? length : 0), c.expected) << c.label;
    if (length < sizeof(buffer)) {
      EXPECT_EQ(buffer[length], 0) << c.label << ": terminating NUL";
    }
  }
}

TEST(Format, Numbers) {
  const unsigned long long max64 = ~0ull;
  check_cases({
      {"%d -42", fmt("%d", -42), "-42"},
      {"[%5d]", fmt("[%5d]", 42), "[   42]"},
      {"[%-5d]", fmt("[%-5d]", 42), "[42   ]"},
      {"%05d -42", fmt("%05d", -42), "-0042"},
      {"%+05d 3", fmt("%+05d", 3), "+0003"},
      {"[%010.4d] -42", fmt("[%010.4d]", -42), "[     -0042]"},
      {"%-05d", fmt("%-05d", 42), "42   "},
      {"%+d -1", fmt("%+d", -1), "-1"},
      {"%+ d", fmt("%+ d", 1), "+1"},
      {"% +d", fmt("% +d", 1), "+1"},
      {"% d", fmt("% d", 1), " 1"},
      {"%.0d 0", fmt("%.0d", 0), ""},
      {"%.0x 0", fmt("%.0x", 0), ""},
      {"%.d 0", fmt("%.d", 0), ""},
      {"[%5.d] 0", fmt("[%5.d]", 0), "[     ]"},
      {"%+.0d 0", fmt("%+.0d", 0), "+"},
      {"%.0hhu 0", fmt("%.0hhu", 0), ""},
      {"%.0hhu 256", fmt("%.0hhu", 256), ""},
      {"%.0hhu 5", fmt("%.0hhu", 5), "5"},
      {"%#x 255", fmt("%#x", 255), "0xff"},
      {"%#X 255", fmt("%#X", 255), "0XFF"},
      {"%#x 0", fmt("%#x", 0), "0x0"},
      {"%#.0x 0", fmt("%#.0x", 0), ""},
      {"%#05x 31", fmt("%#05x", 31), "0x01f"},
      {"%#08x 0", fmt("%#08x", 0), "0x000000"},
      {"%#o 8", fmt("%#o", 8), "010"},
      {"%#.5o 8", fmt("%#.5o", 8), "00010"},
      {"%#o 0", fmt("%#o", 0), "0"},
      {"%#.0o 0", fmt("%#.0o", 0), "0"},
      {"%#d 5", fmt("%#d", 5), "5"},
      {"%#u 5", fmt("%#u", 5), "5"},
      {"%+u 5", fmt("%+u", 5), "5"},
      {"% x 5", fmt("% x", 5), "5"},
      {"%p 4660", fmt("%p", 4660), "00001234"},
      {"%#p 4660", fmt("%#p", 4660), "0x00001234"},
      {"%p 0", fmt("%p", 0), "00000000"},
      {"%.2p 74565", fmt("%.2p", 74565), "12345"},
      {"%012p 4660", fmt("%012p", 4660), "000000001234"},
      {"%llp then %d", fmt("%llp %d", 4660, 7), "00001234 7"},
      {"%hd 98304", fmt("%hd", 98304), "-32768"},
      {"%hhd 511", fmt("%hhd", 511), "-1"},
      {"%hhu 511", fmt("%hhu", 511), "255"},
      {"%hX", fmt("%hX", 3735928559u), "BEEF"},
      {"%lx", fmt("%lx", 4294967295u), "ffffffff"},
      {"%llu max", fmt("%llu", max64), "18446744073709551615"},
      {"%lld min", fmt("%lld", static_cast<long long>(1ull << 63)), "-9223372036854775808"},
      {"%llo max", fmt("%llo", max64), "1777777777777777777777"},
      {"%llx max", fmt("%llx", max64), "ffffffffffffffff"},
      {"%d %lld %d", fmt("%d %lld %d", 1, 1ll << 40, 3), "1 1099511627776 3"},
      {"[%*d] -5", fmt("[%*d]", -5, 42), "[42   ]"},
      {"[%.*d] -4", fmt("[%.*d]", -4, 42), "[42]"},
      {"[%*.*d]", fmt("[%*.*d]", 6, 3, 7), "[   007]"},
  });
}

// Decimal conversion goes through base-10,000 groups: values at the edges of
// every group and limb, where a wrong constant or carry would show.
TEST(Format, DecimalGroupsAndLimbs) {
  const std::vector<unsigned long long> values = {
      1ull, 9ull, 10ull, 9999ull, 10000ull, 65535ull, 65536ull, 99999999ull, 100000000ull,
      4294967295ull, 4294967296ull, 281474976710655ull, 281474976710656ull,
      999999999999999999ull, 1000000000000000000ull, 10000000000000000000ull,
      18446744073709551615ull, 0x123456789abcdefull, 12345678901234567890ull};
  for (unsigned long long v : values) {
    char buffer[32];
    u32 length = stub::snprintf(buffer, sizeof(buffer), "%llu", v);
    EXPECT_EQ(std::string(buffer, length), std::to_string(v));
  }
  for (long long v : {-1ll, -10000ll, -4294967296ll, -9223372036854775807ll}) {
    char buffer[32];
    u32 length = stub::snprintf(buffer, sizeof(buffer), "%lld", v);
    EXPECT_EQ(std::string(buffer, length), std::to_string(v));
  }
  for (int v : {-2147483647 - 1, -1, 0, 7, 2147483647}) {
    char buffer[32];
    u32 length = stub::snprintf(buffer, sizeof(buffer), "%d", v);
    EXPECT_EQ(std::string(buffer, length), std::to_string(v));
  }
}

TEST(Format, FourDigitGroups) {
  struct Row {
    u32 value;
    const char* digits;
    u32 quotient;
  };
  for (Row r : {Row{0, "0000", 0}, Row{7, "0007", 0}, Row{9999, "9999", 0}, Row{10000, "0000", 1},
                Row{123456789, "6789", 12345}, Row{1125520955, "0955", 112552},
                Row{1128869998, "9998", 112886}}) {
    char digits[4];
    EXPECT_EQ(stub::put_low_4_digits(digits + 4, r.value), r.quotient) << r.value;
    EXPECT_EQ(std::string(digits, 4), r.digits) << r.value;
  }
  // put_4_digits is exact for every value below 10,000.
  for (u32 v = 0; v < 10000; ++v) {
    char digits[5] = {};
    stub::put_4_digits(digits + 4, v);
    char expected[8];
    ::snprintf(expected, sizeof(expected), "%04u", v);
    ASSERT_STREQ(digits, expected);
  }
}

TEST(Format, StringsCharactersAndUnsupported) {
  const char* null_text = nullptr;
  const char16_t* null_units = nullptr;
  check_cases({
      {"%s null", fmt("%s", null_text), "(null)"},
      {"%.5s null", fmt("%.5s", null_text), ""},
      {"%.6s null", fmt("%.6s", null_text), "(null)"},
      {"%ls null", fmt("%ls", null_units), "(null)"},
      {"%.3s hello", fmt("%.3s", "hello"), "hel"},
      {"[%08s] hi", fmt("[%08s]", "hi"), "[      hi]"},
      {"[%-4s] hi", fmt("[%-4s]", "hi"), "[hi  ]"},
      {"[%05c] A", fmt("[%05c]", 'A'), "[    A]"},
      {"%c 0", fmt("%c", 0), std::string(1, '\0')},
      {"%lc 0", fmt("%lc", 0), ""},
      {"a%zb", fmt("a%zb", 1), "a"},
      {"a%fb", fmt("a%fb", 1), "a"},
      {"a%", fmt("a%"), "a"},
      {"a%-%b", fmt("a%-%b", 1), "a"},
      {"a%lhd", fmt("a%lhd", 1), "a"},
      {"%n", fmt("%n", 1), ""},
      {"100%%", fmt("100%%"), "100%"},
      {"%%d", fmt("%%d", 1), "%d"},
  });
}

TEST(Format, Utf16Arguments) {
  static const char16_t e_acute[] = {0x00e9, 0};
  static const char16_t euro[] = {0x20ac, 0};
  static const char16_t pair[] = {0xd83d, 0xde00, 0};
  static const char16_t high_then_a[] = {0xd83d, 0x0041, 0};
  static const char16_t low_then_high[] = {0xde00, 0xd83d, 0};
  static const char16_t newline_name[] = {0x0061, 0x000a, 0};
  check_cases({
      {"%ls e-acute", fmt("%ls", e_acute), bytes({0xc3, 0xa9})},
      {"%ls euro", fmt("%ls", euro), bytes({0xe2, 0x82, 0xac})},
      {"%ls pair", fmt("%ls", pair), bytes({0xf0, 0x9f, 0x98, 0x80})},
      {"%ls lone high", fmt("%ls", high_then_a), bytes({0xef, 0xbf, 0xbd, 0x41})},
      {"%ls low high", fmt("%ls", low_then_high), bytes({0xef, 0xbf, 0xbd, 0xef, 0xbf, 0xbd})},
      {"%.3ls lone high", fmt("%.3ls", high_then_a), ""},
      {"%.4ls lone high", fmt("%.4ls", high_then_a), bytes({0xef, 0xbf, 0xbd, 0x41})},
      {"%.3ls pair", fmt("%.3ls", pair), ""},
      {"%.4ls pair", fmt("%.4ls", pair), bytes({0xf0, 0x9f, 0x98, 0x80})},
      {"%.2ls euro", fmt("%.2ls", euro), ""},
      {"%.1lc euro", fmt("%.1lc", 0x20ac), bytes({0xe2, 0x82, 0xac})},
      {"%lc lone surrogate", fmt("%lc", 0xd800), bytes({0xef, 0xbf, 0xbd})},
      {"%5ls e-acute", fmt("%5ls", e_acute), bytes({0x20, 0x20, 0x20, 0xc3, 0xa9})},
      {"%-4ls e-acute", fmt("[%-4ls]", e_acute), bytes({'[', 0xc3, 0xa9, 0x20, 0x20, ']'})},
      {"%ls newline", fmt("%ls", newline_name), "a\n"},
  });
}

// Storing at the buffer's end: the exact bytes stored, what stays untouched,
// and the result, which always counts the whole output.
TEST(Format, StoringAtTheBuffersEnd) {
  static const char16_t two_euros[] = {0x20ac, 0x20ac, 0};
  static const char16_t a_e_b[] = {0x0041, 0x00e9, 0x0042, 0};
  constexpr int untouched = 0x7e;
  struct Row {
    const char* label;
    Formatter run;
    u32 size;
    std::string stored;  // the first bytes of the buffer afterwards
    u32 result;
  };
  const std::vector<Row> rows = {
      {"abcdef size 4", fmt("abcdef"), 4, bytes({'a', 'b', 'c', 0, untouched}), 6},
      {"abcdef size 1", fmt("abcdef"), 1, bytes({0, untouched}), 6},
      {"abcdef size 0", fmt("abcdef"), 0, bytes({untouched}), 6},
      {"%#x size 3", fmt("%#x", 255), 3, bytes({'0', 'x', 0, untouched}), 4},
      {"A%lsB size 4", fmt("A%lsB", two_euros), 4, bytes({'A', 0, untouched, 0, untouched}), 8},
      {"A%lsB size 5", fmt("A%lsB", two_euros), 5, bytes({'A', 0xe2, 0x82, 0xac, 0, untouched}), 8},
      {"A%lsB size 8", fmt("A%lsB", two_euros), 8,
       bytes({'A', 0xe2, 0x82, 0xac, 0xe2, 0x82, 0xac, 0, untouched}), 8},
      {"%ls size 3", fmt("%ls", a_e_b), 3, bytes({'A', 0, 0, untouched}), 4},
      {"%ls size 4", fmt("%ls", a_e_b), 4, bytes({'A', 0xc3, 0xa9, 0, untouched}), 4},
      {"huge width size 4", fmt("%2000000000d", 1), 4, bytes({' ', ' ', ' ', 0, untouched}),
       2000000000},
  };
  for (const Row& r : rows) {
    char buffer[16];
    memset(buffer, untouched, sizeof(buffer));
    EXPECT_EQ(r.run(buffer, r.size), r.result) << r.label;
    EXPECT_EQ(std::string(buffer, r.stored.size()), r.stored) << r.label;
  }
}

TEST(Format, SnprintfExample) {
  char buffer[16];
  memset(buffer, 0x7e, sizeof(buffer));
  EXPECT_EQ(stub::snprintf(buffer, 16, "%d-%s", 42, "xy"), 5u);
  EXPECT_EQ(std::string(buffer, 6), std::string("42-xy\0", 6));
}

// read_format_int reads the next argument for '*', digits otherwise, and
// leaves the cursor on anything else.
u32 read_int_through(const char* text, s32* value, ...) {
  va_list args;
  va_start(args, value);
  const char* cursor = text;
  *value = stub::read_format_int(&cursor, &args);
  va_end(args);
  return static_cast<u32>(cursor - text);
}

TEST(Format, ReadFormatInt) {
  struct Row {
    const char* text;
    s32 value;
    u32 consumed;
  };
  for (Row r : {Row{"123x", 123, 3}, Row{"*x", -17, 1}, Row{"x", 0, 0}, Row{"", 0, 0},
                Row{"007", 7, 3}, Row{"-5", 0, 0}}) {
    s32 value = 99;
    EXPECT_EQ(read_int_through(r.text, &value, -17), r.consumed) << r.text;
    EXPECT_EQ(value, r.value) << r.text;
  }
}

}  // namespace
