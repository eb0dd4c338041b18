// Console writes and levelled messages, as they reach the firmware's ConOut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "uefi/text/console.hpp"
#include "uefi/text/stub_log.hpp"

using namespace stub;

namespace {

using fake::FakeFirmware;
using fake::Service;

std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

// UTF-8 to UTF-16: each row is a byte string and the units it must give.
TEST(ConsoleWriteUtf8, Conversion) {
  struct Row {
    const char* label;
    std::string text;
    std::u16string expected;
  };
  const std::vector<Row> rows = {
      {"ascii", "abc", u"abc"},
      {"newline", "a\nb", units({'a', 0x0d, 0x0a, 'b'})},
      {"CR LF stays", "a\r\n", units({'a', 0x0d, 0x0d, 0x0a})},
      {"two bytes", "\xc3\xa9", units({0x00e9})},
      {"three bytes", "\xe2\x82\xac", units({0x20ac})},
      {"four bytes", "\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
      {"largest", "\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff})},
      {"overlong 2", "\xc0\x80", units({0x00c0, 0x0080})},
      {"overlong 3", "\xe0\x80\x80", units({0x00e0, 0x0080, 0x0080})},
      {"surrogate", "\xed\xa0\x80", units({0x00ed, 0x00a0, 0x0080})},
      // Above the first plane, D800-DFFF in the low bits is no surrogate.
      {"U+1D800", "\xf0\x9d\xa0\x80", units({0xd836, 0xdc00})},
      {"U+2DFFF", "\xf0\xad\xbf\xbf", units({0xd877, 0xdfff})},
      {"above 10FFFF", "\xf4\x90\x80\x80", units({0x00f4, 0x0090, 0x0080, 0x0080})},
      {"five bytes", "\xf8\x88\x80\x80\x80", units({0x00f8, 0x0088, 0x0080, 0x0080, 0x0080})},
      {"lone continuation", "\x80", units({0x0080})},
      {"lone FF", "\xff", units({0x00ff})},
      {"lead at end", "\xc3", units({0x00c3})},
      {"lead before ascii", "\xe2\x82x", units({0x00e2, 0x0082, 'x'})},
      {"lead before newline", "\xc3\n", units({0x00c3, 0x0d, 0x0a})},
  };
  for (const Row& r : rows) {
    FakeFirmware fw;
    stub::console_write_utf8(r.text.c_str());
    EXPECT_EQ(fw.console(), r.expected) << r.label;
  }
}

// Nothing past the NUL is read: the byte after a lead byte's NUL would
// complete the sequence if it were.
TEST(ConsoleWriteUtf8, StopsAtTheNul) {
  FakeFirmware fw;
  const char text[] = {'\xc3', 0, '\xa9', 0};
  stub::console_write_utf8(text);
  EXPECT_EQ(fw.console(), units({0x00c3}));
  EXPECT_EQ(fw.console_pieces().size(), 1u);
}

TEST(ConsoleWriteUtf8, EmptyTextWritesNothing) {
  FakeFirmware fw;
  stub::console_write_utf8("");
  EXPECT_EQ(fw.count(Service::OutputString), 0u);
}

TEST(ConsoleWriteUtf8, PieceSizes) {
  struct Row {
    const char* label;
    std::string text;
    std::vector<size_t> pieces;
    std::u16string last_units;  // how the last piece ends
  };
  const std::string a125(125, 'a');
  const std::vector<Row> rows = {
      {"300 ascii", std::string(300, 'x'), {126, 126, 48}, u"xx"},
      {"126 ascii", std::string(126, 'x'), {126}, u"xx"},
      {"127 ascii", std::string(127, 'x'), {126, 1}, u"x"},
      {"125 + newline", a125 + "\n", {127}, units({0x0d, 0x0a})},
      {"125 + four bytes", a125 + "\xf0\x9f\x98\x80", {127}, units({0xd83d, 0xde00})},
      {"125 + newline + b", a125 + "\nb", {127, 1}, u"b"},
      {"a newline b", "a\nb", {4}, units({0x0a, 'b'})},
  };
  for (const Row& r : rows) {
    FakeFirmware fw;
    stub::console_write_utf8(r.text.c_str());
    std::vector<size_t> sizes;
    for (const std::u16string& piece : fw.console_pieces()) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, r.pieces) << r.label;
    ASSERT_FALSE(fw.console_pieces().empty()) << r.label;
    const std::u16string& last = fw.console_pieces().back();
    EXPECT_EQ(last.substr(last.size() - r.last_units.size()), r.last_units) << r.label;
  }
}

// A long run of four-byte characters never overflows the 130-unit buffer:
// every piece stays at or below 127 units.
TEST(ConsoleWriteUtf8, PiecesNeverExceed127Units) {
  for (size_t lead = 0; lead < 4; ++lead) {
    std::string text(lead, 'a');
    for (int i = 0; i < 200; ++i) text += (i % 3 == 0) ? "\n" : "\xf0\x9f\x98\x80";
    FakeFirmware fw;
    stub::console_write_utf8(text.c_str());
    for (const std::u16string& piece : fw.console_pieces()) EXPECT_LE(piece.size(), 127u);
  }
}

TEST(ConsoleWriteUtf8, FailingOutputStringDoesNotStopTheText) {
  FakeFirmware fw;
  fw.answer(Service::OutputString, {EFI_DEVICE_ERROR});
  stub::console_write_utf8(std::string(200, 'z').c_str());
  EXPECT_EQ(fw.count(Service::OutputString), 2u);
  EXPECT_EQ(fw.console(), std::u16string(74, u'z'));  // the second piece
}

TEST(ConsoleWriteUtf16, PassesTheStatusAndConOut) {
  FakeFirmware fw;
  fw.answer(Service::OutputString, {EFI_DEVICE_ERROR});
  EXPECT_EQ(stub::console_write_utf16(u"x"), EFI_DEVICE_ERROR);
  EXPECT_EQ(stub::console_write_utf16(u"y"), EFI_SUCCESS);
  auto calls = fw.calls_to(Service::OutputString);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args[0], reinterpret_cast<uintptr_t>(fw.con_out()));
  EXPECT_EQ(fw.console(), u"y");
}

TEST(ConsoleWriteUtf16, NoConsoleWritesNothing) {
  FakeFirmware fw;
  fw.remove_console_out();
  EXPECT_EQ(stub::console_write_utf16(u"x"), EFI_UNSUPPORTED);
  stub::console_write_utf8("text\n");
  EXPECT_EQ(fw.count(Service::OutputString), 0u);
}

// Which messages print at which threshold, and with which prefix.
TEST(StubLog, LevelsAndThresholds) {
  struct Row {
    s32 threshold;
    const char* format;
    std::string shown;  // empty: suppressed
  };
  const std::vector<Row> rows = {
      {7, LOG_ERROR "ERROR: bad\n", "EFI stub: ERROR: bad\r\n"},
      {7, LOG_WARNING "WARNING: w\n", "EFI stub: WARNING: w\r\n"},
      {7, LOG_INFO "info\n", "EFI stub: info\r\n"},
      {7, LOG_DEBUG "DEBUG: d\n", ""},
      {4, LOG_ERROR "ERROR: bad\n", "EFI stub: ERROR: bad\r\n"},
      {4, LOG_WARNING "WARNING: w\n", ""},
      {4, LOG_INFO "info\n", ""},
      {4, LOG_DEBUG "DEBUG: d\n", ""},
      {10, LOG_WARNING "WARNING: w\n", "EFI stub: WARNING: w\r\n"},
      {10, LOG_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\r\n"},
      {8, LOG_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\r\n"},
      {0, "\0010zero\n", ""},
      {1, "\0010zero\n", "EFI stub: zero\r\n"},
      {7, "plain\n", "plain\r\n"},
      {4, "plain\n", "plain\r\n"},
      {10, "plain\n", "plain\r\n"},
      {0, "plain\n", "plain\r\n"},
      {-1, "plain\n", ""},
      {-1, LOG_ERROR "ERROR: bad\n", ""},
      {-1, LOG_CONTINUATION "more\n", ""},
      {4, LOG_CONTINUATION "more\n", "more\r\n"},
      {7, "\0018eight\n", "\001" "8eight\r\n"},
      {7, "\001", "\001"},
  };
  for (const Row& r : rows) {
    FakeFirmware fw;
    log_threshold = r.threshold;
    s32 result = stub::stub_log(r.format);
    EXPECT_EQ(fw.console_utf8(), r.shown) << r.threshold << " " << r.format + 1;
    if (r.shown.empty()) {
      EXPECT_EQ(result, 0) << r.format + 1;
      EXPECT_EQ(fw.count(Service::OutputString), 0u) << r.format + 1;
    }
  }
}

TEST(StubLog, ResultAndFormatting) {
  FakeFirmware fw;
  EXPECT_EQ(stub::stub_log(LOG_ERROR "ERROR: Failed to open file: %ls\n", u"x.dtb"), 34);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to open file: x.dtb\r\n");
  // The prefix is its own console write, made even for an empty text.
  fw.clear_console();
  EXPECT_EQ(stub::stub_log(LOG_INFO ""), 0);
  EXPECT_EQ(fw.console_pieces(), std::vector<std::u16string>{u"EFI stub: "});
  // Level is read afresh at every call.
  fw.clear_console();
  log_threshold = 3;
  EXPECT_EQ(stub::stub_log(LOG_ERROR "x"), 0);
  log_threshold = 4;
  EXPECT_EQ(stub::stub_log(LOG_ERROR "x"), 1);
}

// A file name reaches the console with its units unchanged, surrogate pairs
// included; a lone surrogate shows as U+FFFD and a newline as CR LF.
TEST(StubLog, Utf16ArgumentRoundTrip) {
  FakeFirmware fw;
  const char16_t name[] = {'a', 0x00e9, 0x20ac, 0xd83d, 0xde00, 0xdc00, '\n', 'z', 0};
  stub::stub_log(LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
  std::u16string expected = u"EFI stub: ERROR: Failed to open file: ";
  expected += units({'a', 0x00e9, 0x20ac, 0xd83d, 0xde00, 0xfffd, 0x0d, 0x0a, 'z', 0x0d, 0x0a});
  EXPECT_EQ(fw.console(), expected);
}

TEST(StubLog, TruncationAt255Bytes) {
  struct Row {
    size_t length;
    s32 result;
    bool notice;
  };
  for (Row r : {Row{254, 254, false}, Row{255, 255, false}, Row{256, -1, true},
                Row{1000, -1, true}}) {
    FakeFirmware fw;
    std::string text(r.length, 'm');
    EXPECT_EQ(stub::stub_log(LOG_ERROR "%s", text.c_str()), r.result) << r.length;
    std::string expected = "EFI stub: " + text.substr(0, 255);
    if (r.notice) expected += "[Message truncated]\r\n";
    EXPECT_EQ(fw.console_utf8(), expected) << r.length;
  }
  // Unmarked text is cut the same way.
  FakeFirmware fw;
  EXPECT_EQ(stub::stub_log("%s\n", std::string(255, 'q').c_str()), -1);
  EXPECT_EQ(fw.console_utf8(), std::string(255, 'q') + "[Message truncated]\r\n");
}

TEST(StubLog, UnsupportedConversionEndsTheText) {
  FakeFirmware fw;
  EXPECT_EQ(stub::stub_log(LOG_ERROR "ERROR: %zu left\n", 5u), 7);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: ");
}

}  // namespace
