// build_section_table, the real routine, run under qemu-arm: it touches no
// system register, only the 16 KiB table below the kernel address. Each case
// maps that table (with a guard page on either side) at its real address.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "include/types.hpp"

extern "C" {
void build_section_table();
u32 run_build_section_table(u32 kernel_address, u32 ram_flags, const void* routine, u32* changed);
}

namespace {

constexpr u32 table_bytes = 0x4000;
constexpr u32 guard_bytes = 0x1000;
constexpr u8 guard_fill = 0x5a;
constexpr u32 flags_v4 = 0x1e;
constexpr u32 flags_v7 = 0x0e;
constexpr u32 no_window = 0xffffffff;
// The routine and what follows it in its section; it refers to nothing
// outside itself, so a copy runs anywhere.
constexpr u32 routine_copy_bytes = 0x400;

struct Mapping {
  void* base = MAP_FAILED;
  size_t length = 0;
  Mapping(u32 address, size_t bytes, int prot) : length(bytes) {
    // qemu-arm gives the guest the whole 32-bit space, so any page-aligned
    // address that nothing else holds can be had.
    base = mmap(reinterpret_cast<void*>(address), bytes, prot,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (base != reinterpret_cast<void*>(address)) {
      if (base != MAP_FAILED) munmap(base, bytes);
      base = MAP_FAILED;
    }
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (base != MAP_FAILED) munmap(base, length);
  }
  bool ok() const { return base != MAP_FAILED; }
  u8* bytes() const { return static_cast<u8*>(base); }
};

struct SectionCase {
  const char* name;
  u32 kernel_address;
  u32 ram_flags;
  u32 table;         // expected T
  u32 window_first;  // first section of the RAM window, or no_window
  u32 window_last;
  u32 code_address;  // where the routine runs; 0: where the test binary has it
};

const SectionCase section_cases[] = {
    {"kernel_0x80008000_v4", 0x80008000, flags_v4, 0x80004000, 0x800, 0x8ff, 0},
    {"kernel_0x80008000_v7", 0x80008000, flags_v7, 0x80004000, 0x800, 0x8ff, 0},
    {"ram_at_zero", 0x8000, flags_v4, 0x4000, 0x000, 0x0ff, 0},
    {"table_not_on_256k", 0x800c8000, flags_v7, 0x800c4000, 0x801, 0x900, 0},
    // hi = 0xfff00000 exactly: section 0xfff's descriptor lies above it.
    {"window_below_4g", 0xeff08000, flags_v4, 0xeff04000, 0xeff, 0xffe, 0},
    {"table_at_0xf0000000", 0xf0008000, flags_v4, 0xf0004000, no_window, 0, 0},
    {"table_above_0xf0000000", 0xfe408000, flags_v7, 0xfe404000, no_window, 0, 0},
    {"code_in_last_mib", 0x80008000, flags_v7, 0x80004000, 0x800, 0x8ff, 0xfff00000},
    {"code_below_last_mib", 0x80008000, flags_v4, 0x80004000, 0x800, 0x8ff, 0xffe80000},
    {"code_outside_window", 0x60008000, flags_v4, 0x60004000, 0x600, 0x6ff, 0x08000000},
};

u32 expected_descriptor(const SectionCase& c, u32 section, u32 code_section) {
  const u32 base = section << 20;
  if (section == code_section || section == code_section + 1) return base | 0xc04 | c.ram_flags;
  if (c.window_first != no_window && section >= c.window_first && section <= c.window_last)
    return base | 0xc02 | c.ram_flags;
  return base | 0xc12;
}

class SectionTable : public ::testing::TestWithParam<SectionCase> {};

TEST_P(SectionTable, DescriptorsMatchTheFlatMap) {
  const SectionCase& c = GetParam();
  Mapping table(c.table - guard_bytes, table_bytes + 2 * guard_bytes, PROT_READ | PROT_WRITE);
  ASSERT_TRUE(table.ok()) << "cannot map the table at " << std::hex << c.table;
  std::memset(table.bytes(), guard_fill, table.length);

  const void* routine = reinterpret_cast<const void*>(&build_section_table);
  std::optional<Mapping> code;
  if (c.code_address) {
    code.emplace(c.code_address, routine_copy_bytes, PROT_READ | PROT_WRITE | PROT_EXEC);
    ASSERT_TRUE(code->ok()) << "cannot map code at " << std::hex << c.code_address;
    std::memcpy(code->bytes(), routine, routine_copy_bytes);
    __builtin___clear_cache(reinterpret_cast<char*>(code->bytes()),
                            reinterpret_cast<char*>(code->bytes()) + routine_copy_bytes);
    routine = code->bytes();
  }
  const u32 code_section = reinterpret_cast<uintptr_t>(routine) >> 20;

  u32 changed = 0;
  const u32 returned = run_build_section_table(c.kernel_address, c.ram_flags, routine, &changed);
  EXPECT_EQ(returned, c.table) << std::hex << returned;
  EXPECT_EQ(changed, 0u) << "registers the contract keeps were changed (bit n = rn): "
                         << std::hex << changed;

  const u32* descriptors = reinterpret_cast<const u32*>(table.bytes() + guard_bytes);
  std::vector<std::string> wrong;
  for (u32 i = 0; i < table_bytes / 4; ++i) {
    const u32 want = expected_descriptor(c, i, code_section);
    if (descriptors[i] != want && wrong.size() < 8) {
      char line[80];
      std::snprintf(line, sizeof line, "section %#x: %#010x, want %#010x", i, descriptors[i], want);
      wrong.emplace_back(line);
    }
  }
  EXPECT_TRUE(wrong.empty()) << [&] {
    std::string all;
    for (const auto& w : wrong) all += w + "\n";
    return all;
  }();

  for (u32 i = 0; i < guard_bytes; ++i) {
    ASSERT_EQ(table.bytes()[i], guard_fill) << "written below the table at -" << guard_bytes - i;
    ASSERT_EQ(table.bytes()[guard_bytes + table_bytes + i], guard_fill)
        << "written past the table's end at +" << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, SectionTable, ::testing::ValuesIn(section_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
