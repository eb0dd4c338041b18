// The runtime regions' virtual addresses on their own: the worked example,
// the placement rules, and the walk over whole descriptors only. The whole
// hand-off, SetVirtualAddressMap included, is tested in device_tree_test.cpp.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/uefi/handoff/runtime_regions.hpp"
#include "uefi/handoff/runtime_map.hpp"

namespace {

using namespace stub;
using namespace handoff_test;

TEST(AssignRuntimeVirtualAddresses, WorkedExampleAndEveryRunStartingOver) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map = example_map();
  std::vector<EFI_MEMORY_DESCRIPTOR> copies(4);
  u32 count = 77;
  for (int run = 0; run < 2; ++run) {
    stub::assign_runtime_virtual_addresses(map.data(), map.size() * 40, 40, copies.data(), &count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(copies[0].VirtualStart, example_virtual[0]);
    EXPECT_EQ(copies[1].VirtualStart, example_virtual[1]);
    EXPECT_EQ(copies[2].VirtualStart, example_virtual[2]);
    EXPECT_EQ(copies[2].PhysicalStart, 0x9fa00000u);
    EXPECT_EQ(runtime_va_start, 0x20000000u) << "the global is not moved";
  }
}

// The base moves by each region's length plus its offset, and is rounded to
// 2 MiB only for 2 MiB-aligned regions of at least 2 MiB.
TEST(AssignRuntimeVirtualAddresses, Placement) {
  struct Row {
    const char* what;
    std::vector<EFI_MEMORY_DESCRIPTOR> regions;
    std::vector<u64> expected;
  };
  const Row rows[] = {
      {"2 MiB aligned but shorter: 64 KiB rounding",
       {runtime(0x80001000, 1), runtime(0x80200000, 16)}, {0x20001000, 0x20010000}},
      {"long but not aligned: 64 KiB rounding",
       {runtime(0x80001000, 1), runtime(0x80210000, 1024)}, {0x20001000, 0x20010000}},
      {"aligned and exactly 2 MiB",
       {runtime(0x80001000, 1), runtime(0x80400000, 512)}, {0x20001000, 0x20200000}},
      {"offset within 64 KiB kept", {runtime(0x8000f000, 1), runtime(0x8003f000, 1)},
       {0x2000f000, 0x2001f000}},
      {"the offset counts in the length: no overlap past a 64 KiB boundary",
       {runtime(0x8000f000, 2), runtime(0x90000000, 1)}, {0x2000f000, 0x20020000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<EFI_MEMORY_DESCRIPTOR> map = row.regions;
    std::vector<EFI_MEMORY_DESCRIPTOR> copies(map.size());
    u32 count = 0;
    stub::assign_runtime_virtual_addresses(map.data(), map.size() * 40, 40, copies.data(), &count);
    ASSERT_EQ(count, row.expected.size());
    for (size_t i = 0; i < row.expected.size(); ++i) EXPECT_EQ(map[i].VirtualStart, row.expected[i]);
  }
}

// Only descriptors that lie whole within the map are read: a trailing part
// descriptor and a stride shorter than a descriptor give nothing.
TEST(AssignRuntimeVirtualAddresses, WholeDescriptorsOnly) {
  struct Row {
    UINTN size;
    UINTN stride;
    u32 count;
  };
  for (Row row : {Row{2 * 40 + 39, 40, 2}, Row{3 * 40, 40, 3}, Row{160, 39, 0}, Row{160, 0, 0},
                  Row{39, 40, 0}}) {
    SCOPED_TRACE(testing::Message() << row.size << "/" << row.stride);
    std::vector<EFI_MEMORY_DESCRIPTOR> map = {runtime(0x80000000, 1), runtime(0x80100000, 1),
                                              runtime(0x80200000, 1), runtime(0x80300000, 1)};
    std::vector<EFI_MEMORY_DESCRIPTOR> copies(4);
    u32 count = 9;
    stub::assign_runtime_virtual_addresses(map.data(), row.size, row.stride, copies.data(), &count);
    EXPECT_EQ(count, row.count);
  }
}

}  // namespace
