// Load options to command line, the option scan and the option globals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "uefi/options/boot_options.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

using enum GraphicsRequestKind;

using fake::FakeFirmware;
using fake::Service;
using fake::utf16;

struct Converted {
  std::string line;
  s32 size;
  std::string console;
};

Converted convert(FakeFirmware& fw) {
  s32 size = -77;
  char* line = stub::load_options_to_utf8(&fw.loaded_image(), &size);
  Converted out{line ? std::string(line) : std::string("<null>"), size, fw.console_utf8()};
  if (line) {
    EXPECT_EQ(fw.pool().size(), 1u);
    EXPECT_EQ(fw.pool()[0].type, EfiLoaderData);
    EXPECT_EQ(fw.pool()[0].size, static_cast<u32>(size));
    fw.table()->BootServices->FreePool(line);
  }
  return out;
}

TEST(LoadOptionsToUtf8, EmptyOptions) {
  struct Row {
    const char* label;
    const char16_t* options;
    u32 size;
  };
  static const char16_t text[] = u"quiet";
  for (Row r : {Row{"none", nullptr, 0}, Row{"null with a size", nullptr, 10},
                Row{"size 0", text, 0}, Row{"size 1", text, 1}, Row{"starts with NUL", u"", 2},
                Row{"starts with LF", u"\nquiet", 12}}) {
    FakeFirmware fw;
    fw.loaded_image().LoadOptions = const_cast<char16_t*>(r.options);
    fw.loaded_image().LoadOptionsSize = r.size;
    Converted c = convert(fw);
    EXPECT_EQ(c.line, "") << r.label;
    EXPECT_EQ(c.size, 1) << r.label;
    EXPECT_EQ(c.console, "") << r.label;
  }
}

TEST(LoadOptionsToUtf8, Conversion) {
  struct Row {
    const char* label;
    std::u16string units;
    u32 size_bytes;  // 0: two bytes per unit
    std::string line;
    s32 size;
  };
  const std::vector<Row> rows = {
      {"ascii", u"console=ttyAMA0 root=/dev/vda", 0, "console=ttyAMA0 root=/dev/vda", 30},
      {"odd size drops a byte", u"ab", 3, "a", 2},
      {"line feed ends", u"abc\ndef", 0, "abc", 4},
      {"NUL unit ends", std::u16string(u"ab\0cd", 5), 0, "ab", 3},
      {"two and three bytes", u"\u00e9\u20ac", 0, "\xc3\xa9\xe2\x82\xac", 6},
      {"surrogate pair", u"\U0001F600", 0, "\xf0\x9f\x98\x80", 5},
      {"lone low surrogate", std::u16string{0xdc00, 'x'}, 0, "\xef\xbf\xbdx", 5},
      {"lone high before a unit", std::u16string{0xd83d, 'x'}, 0, "\xef\xbf\xbdx", 5},
      {"high surrogate last", std::u16string{'a', 0xd83d}, 0, "a", 2},
      // Counted (3 bytes) but left out by the formatter: the text ends early.
      {"lone high before NUL", std::u16string{'a', 0xd83d, 0}, 0, "a", 5},
      {"quotes kept", u"a=\"b c\"", 0, "a=\"b c\"", 8},
  };
  for (const Row& r : rows) {
    FakeFirmware fw;
    fw.set_load_options(r.units, r.size_bytes ? std::optional<u32>(r.size_bytes) : std::nullopt);
    Converted c = convert(fw);
    EXPECT_EQ(c.line, r.line) << r.label;
    EXPECT_EQ(c.size, r.size) << r.label;
    EXPECT_EQ(c.console, "") << r.label;
  }
}

TEST(LoadOptionsToUtf8, LengthLimit) {
  const std::string words = [] {
    std::string s;
    while (s.size() < 1030) s += "abcdefghi ";
    return s;
  }();
  const std::string message = "EFI stub: ERROR: Command line is too long: truncated to ";
  struct Row {
    const char* label;
    std::string utf8;
    std::string line;
    std::string console;
  };
  const std::vector<Row> rows = {
      {"1023 bytes stay", std::string(1023, 'a'), std::string(1023, 'a'), ""},
      {"1023 with a two-byte end", std::string(1021, 'a') + "\xc3\xa9",
       std::string(1021, 'a') + "\xc3\xa9", ""},
      {"1024 without blanks", std::string(1024, 'a'), "", message + "0 bytes\r\n"},
      {"1030 without blanks", std::string(1030, 'a'), "", message + "0 bytes\r\n"},
      {"cut at the last blank", words, words.substr(0, 1019), message + "1019 bytes\r\n"},
      {"quoted blanks do not count", "\"" + words, "", message + "0 bytes\r\n"},
      {"two-byte overflow", "a " + std::string(1020, 'a') + "\xc3\xa9", "a",
       message + "1 bytes\r\n"},
      {"after a line feed, silently dropped", "abc\n" + std::string(2000, 'x'), "abc", ""},
  };
  for (const Row& r : rows) {
    FakeFirmware fw;
    fw.set_load_options(utf16(r.utf8));
    Converted c = convert(fw);
    EXPECT_EQ(c.line, r.line) << r.label;
    EXPECT_EQ(c.size, static_cast<s32>(r.line.size() + 1)) << r.label;
    EXPECT_EQ(c.console, r.console) << r.label;
    EXPECT_LE(c.line.size(), stub::command_line_max) << r.label;
  }
}

TEST(LoadOptionsToUtf8, PoolExhausted) {
  FakeFirmware fw;
  fw.set_load_options(u"quiet");
  fw.answer(Service::AllocatePool, {EFI_OUT_OF_RESOURCES});
  s32 size = -77;
  EXPECT_EQ(stub::load_options_to_utf8(&fw.loaded_image(), &size), nullptr);
  EXPECT_EQ(size, -77);
  EXPECT_EQ(fw.console_utf8(), "");
  EXPECT_TRUE(fw.pool().empty());
}

struct Flags {
  s32 threshold = 7;
  u8 kaslr = 1, sp = 0, initrd = 0, chunk = 0, vamap = 0, pci = 0;
  GraphicsRequestKind video = request_none;
  bool operator==(const Flags&) const = default;
};

Flags current_flags() {
  return {log_threshold,         kaslr_disabled,        sp_attribute_ignored, initrd_disabled,
          chunked_reads_disabled, virtual_map_disabled, pci_quiesce_enabled, graphics_request.kind};
}

std::ostream& operator<<(std::ostream& os, const Flags& f) {
  return os << "threshold " << f.threshold << " kaslr " << int(f.kaslr) << " sp " << int(f.sp)
            << " initrd " << int(f.initrd) << " chunk " << int(f.chunk) << " vamap "
            << int(f.vamap) << " pci " << int(f.pci) << " video " << static_cast<u32>(f.video);
}

Flags with(void (*change)(Flags&)) {
  Flags f;
  change(f);
  return f;
}

TEST(ApplyCommandLineOptions, Options) {
  struct Row {
    std::string line;
    Flags flags;
  };
  const Flags defaults;
  const Flags quiet = with([](Flags& f) { f.threshold = 4; });
  const Flags debug = with([](Flags& f) { f.threshold = 10; });
  const Flags noinitrd = with([](Flags& f) { f.initrd = 1; });
  const Flags quiet_noinitrd = with([](Flags& f) { f.threshold = 4, f.initrd = 1; });
  const std::vector<Row> rows = {
      {"", defaults},
      {"   ", defaults},
      {"console=ttyAMA0 root=/dev/vda", defaults},
      {"quiet", quiet},
      {"quiet=0", quiet},
      {"Quiet", defaults},
      {"quietx", defaults},
      {"noinitrd", noinitrd},
      {"noinitrd=yes", noinitrd},
      {"nokaslr=0", defaults},
      {"-- quiet", defaults},
      {"--=x quiet", quiet},
      {"quiet -- noinitrd", quiet},
      {"quiet efi=debug", debug},
      {"efi=debug quiet", quiet},
      {"efi=novamap efi=debug", debug},
      {"efi=novamap,debug", with([](Flags& f) { f.threshold = 10, f.vamap = 1; })},
      {"efi=nochunk", with([](Flags& f) { f.chunk = 1; })},
      {"efi=nochunk efi=", defaults},
      {"efi=novamap efi", with([](Flags& f) { f.vamap = 1; })},
      {"efi=novamapx", defaults},
      {"efi=NOVAMAP", defaults},
      {"efi=disable_early_pci_dma", with([](Flags& f) { f.pci = 1; })},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", defaults},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", defaults},
      {"efi=disable_early_pci_dma efi=debug", with([](Flags& f) { f.pci = 1, f.threshold = 10; })},
      {"video=efifb:auto", with([](Flags& f) { f.video = request_auto; })},
      {"video=efifb:list video=efifb:bad", with([](Flags& f) { f.video = request_list; })},
      {"video=efifb", defaults},
      {"video=vesafb:auto", defaults},
      {"video", defaults},
      {"quiet\xa0noinitrd", quiet_noinitrd},
      {"\tquiet\nnoinitrd\r", quiet_noinitrd},
      {"\"quiet\"", quiet},
      {"a=\"b quiet\"", defaults},
      {"\"a quiet", defaults},
      {"initrd=foo quiet", quiet},
      {std::string(1018, 'x') + " quiet", defaults},  // its "t" lies past byte 1023
      {std::string(1017, 'x') + " quiet", quiet},
  };
  for (const Row& r : rows) {
    FakeFirmware fw;
    EXPECT_EQ(stub::apply_command_line_options(r.line.c_str()), EFI_SUCCESS) << r.line;
    EXPECT_EQ(current_flags(), r.flags) << r.line;
    EXPECT_TRUE(fw.pool().empty()) << r.line << ": the working copy is freed";
  }
}

TEST(ApplyCommandLineOptions, NokaslrSetsTheFlag) {
  for (const char* line : {"nokaslr", "nokaslr=0", "nokaslr=\"a b\""}) {
    FakeFirmware fw;
    kaslr_disabled = 0;
    EXPECT_EQ(stub::apply_command_line_options(line), EFI_SUCCESS) << line;
    EXPECT_EQ(kaslr_disabled, 1) << line;
  }
}

TEST(ApplyCommandLineOptions, EfiWithAValueClearsSpAttributeIgnored) {
  struct Row {
    const char* line;
    u8 ignored;
    u8 honoured;
  };
  for (Row r : {Row{"efi=x", 0, 1}, Row{"efi=", 0, 1}, Row{"efi", 1, 0}, Row{"quiet", 1, 0}}) {
    FakeFirmware fw;
    sp_attribute_ignored = 1;
    EXPECT_EQ(stub::apply_command_line_options(r.line), EFI_SUCCESS) << r.line;
    EXPECT_EQ(sp_attribute_ignored, r.ignored) << r.line;
    EXPECT_EQ(stub::sp_attribute_honoured(), r.honoured) << r.line;
  }
}

TEST(ApplyCommandLineOptions, WorksOnACopyOfAtMost1023Bytes) {
  FakeFirmware fw;
  std::string line = "efi=\"debug,novamap\" quiet=\"x y\" " + std::string(2000, 'z');
  const std::string before = line;
  fw.before(Service::AllocatePool, [&] {
    // The copy is sized by strnlen(line, 1023) + 1.
    EXPECT_EQ(fw.calls().back().args[1], 1024u);
  });
  EXPECT_EQ(stub::apply_command_line_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(line, before);
  EXPECT_EQ(fw.count(Service::AllocatePool), 1u);
  EXPECT_EQ(fw.count(Service::FreePool), 1u);
  EXPECT_EQ(log_threshold, 4);
  EXPECT_EQ(virtual_map_disabled, 1);
}

TEST(ApplyCommandLineOptions, NullLineAndPoolFailure) {
  {
    FakeFirmware fw;
    EXPECT_EQ(stub::apply_command_line_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.calls().size(), 0u);
  }
  FakeFirmware fw;
  fw.answer(Service::AllocatePool, {EFI_OUT_OF_RESOURCES});
  EXPECT_EQ(stub::apply_command_line_options("quiet noinitrd efi=novamap video=efifb:auto"),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(current_flags(), Flags{});
  EXPECT_EQ(fw.count(Service::FreePool), 0u);
}

// The converted line of the loaded image, then the scan: the usual order of
// the stub's first steps.
TEST(BootOptions, ConvertThenScan) {
  FakeFirmware fw;
  fw.set_load_options(u"root=/dev/vda quiet efi=novamap\n ignored");
  s32 size = 0;
  char* line = stub::load_options_to_utf8(&fw.loaded_image(), &size);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "root=/dev/vda quiet efi=novamap");
  EXPECT_EQ(stub::apply_command_line_options(line), EFI_SUCCESS);
  EXPECT_STREQ(line, "root=/dev/vda quiet efi=novamap");
  EXPECT_EQ(log_threshold, 4);
  EXPECT_EQ(virtual_map_disabled, 1);
  EXPECT_EQ(fw.pool().size(), 1u);  // only the line, which the caller owns
  fw.table()->BootServices->FreePool(line);
}

TEST(AdjustLoadOptions, LeavesBothUnchanged) {
  char16_t options[] = u"dtb=x";
  void* pointer = options;
  u32 size = 10;
  stub::adjust_load_options(&pointer, &size);
  EXPECT_EQ(pointer, options);
  EXPECT_EQ(size, 10u);
}

}  // namespace
