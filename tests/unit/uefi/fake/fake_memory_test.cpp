// The fake firmware's memory map model: where its splitting, merging or
// refusing were wrong, tests of the stub's memory helpers would pass on a
// map no firmware produces.
#include "tests/unit/uefi/fake/fake_memory.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"

using namespace stub;

namespace {

using fake::descriptor;
using fake::FakeFirmware;

constexpr u64 attr = 0xf;  // the cacheability bits firmware reports for RAM

bool same(const EFI_MEMORY_DESCRIPTOR& a, const EFI_MEMORY_DESCRIPTOR& b) {
  return a.Type == b.Type && a.PhysicalStart == b.PhysicalStart &&
         a.NumberOfPages == b.NumberOfPages && a.Attribute == b.Attribute &&
         a.VirtualStart == b.VirtualStart;
}

testing::AssertionResult maps_equal(const std::vector<EFI_MEMORY_DESCRIPTOR>& got,
                                    const std::vector<EFI_MEMORY_DESCRIPTOR>& want) {
  bool ok = got.size() == want.size();
  for (size_t i = 0; ok && i < got.size(); ++i) ok = same(got[i], want[i]);
  if (ok) return testing::AssertionSuccess();
  testing::AssertionResult r = testing::AssertionFailure();
  r << "map:";
  for (const auto& d : got)
    r << " [" << d.Type << " 0x" << std::hex << d.PhysicalStart << " +" << std::dec << d.NumberOfPages << "]";
  return r;
}

// An unsorted map with runtime regions, as firmware reports them.
std::vector<EFI_MEMORY_DESCRIPTOR> firmware_map() {
  return {descriptor(EfiConventionalMemory, 0x40000000, 0x100, attr),
          descriptor(EfiRuntimeServicesData, 0x40100000, 0x10, attr | EFI_MEMORY_RUNTIME),
          descriptor(EfiConventionalMemory, 0x40110000, 0xf0, attr),
          descriptor(EfiMemoryMappedIO, 0x09010000, 1, EFI_MEMORY_RUNTIME)};
}

// AllocateAddress splits the descriptor in place; FreePages merges the
// pieces back into the map the test gave.
TEST(FakeMemory, AllocateAddressSplitsAndFreeMerges) {
  struct Row {
    const char* label;
    u64 address;
    u64 pages;
    std::vector<EFI_MEMORY_DESCRIPTOR> after;
  };
  const auto conv = [](u64 start, u64 pages) { return descriptor(EfiConventionalMemory, start, pages, attr); };
  const auto ours = [](u64 start, u64 pages) { return descriptor(EfiLoaderData, start, pages, attr); };
  std::vector<EFI_MEMORY_DESCRIPTOR> base = firmware_map();
  const std::vector<Row> rows = {
      {"head", 0x40000000, 0x10, {ours(0x40000000, 0x10), conv(0x40010000, 0xf0), base[1], base[2], base[3]}},
      {"middle", 0x40020000, 0x10,
       {conv(0x40000000, 0x20), ours(0x40020000, 0x10), conv(0x40030000, 0xd0), base[1], base[2], base[3]}},
      {"tail", 0x400f0000, 0x10, {conv(0x40000000, 0xf0), ours(0x400f0000, 0x10), base[1], base[2], base[3]}},
      {"whole", 0x40110000, 0xf0, {base[0], base[1], ours(0x40110000, 0xf0), base[3]}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
    fw.set_memory_map(base, 48, 1);
    EFI_PHYSICAL_ADDRESS at = r.address;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, r.pages, &at), EFI_SUCCESS);
    EXPECT_EQ(at, r.address);
    EXPECT_TRUE(maps_equal(fw.memory_map(), r.after));
    EXPECT_EQ(fw.pages_allocated(), r.pages);
    ASSERT_EQ(bs->FreePages(r.address, r.pages), EFI_SUCCESS);
    EXPECT_TRUE(maps_equal(fw.memory_map(), base));
    EXPECT_EQ(fw.pages_allocated(), 0u);
  }
}

// Two allocations side by side merge into one descriptor; freeing one half
// splits it again, freeing the other restores the region.
TEST(FakeMemory, NeighbouringAllocationsMerge) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  fw.set_memory_map({descriptor(EfiConventionalMemory, 0x80000000, 0x40, attr)});
  EFI_PHYSICAL_ADDRESS a = 0x80010000, b = 0x80018000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 8, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 8, &b), EFI_SUCCESS);
  EXPECT_TRUE(maps_equal(fw.memory_map(), {descriptor(EfiConventionalMemory, 0x80000000, 0x10, attr),
                                           descriptor(EfiLoaderData, 0x80010000, 0x10, attr),
                                           descriptor(EfiConventionalMemory, 0x80020000, 0x20, attr)}));
  ASSERT_EQ(bs->FreePages(0x80010000, 8), EFI_SUCCESS);
  EXPECT_TRUE(maps_equal(fw.memory_map(), {descriptor(EfiConventionalMemory, 0x80000000, 0x18, attr),
                                           descriptor(EfiLoaderData, 0x80018000, 8, attr),
                                           descriptor(EfiConventionalMemory, 0x80020000, 0x20, attr)}));
  ASSERT_EQ(bs->FreePages(0x80018000, 8), EFI_SUCCESS);
  EXPECT_TRUE(maps_equal(fw.memory_map(), {descriptor(EfiConventionalMemory, 0x80000000, 0x40, attr)}));
}

// Ranges the model must refuse, each leaving the map and the key as they
// were. Freeing what the caller does not own also fails the test.
TEST(FakeMemory, RefusedRanges) {
  struct Row {
    const char* label;
    bool free;  // else AllocatePages(AllocateAddress)
    u64 address;
    u64 pages;
    EFI_STATUS status;
    bool loud;
  };
  const std::vector<Row> rows = {
      {"overlaps an allocation", false, 0x40038000, 0x10, EFI_NOT_FOUND, false},
      {"inside an allocation", false, 0x40040000, 1, EFI_NOT_FOUND, false},
      {"runtime region", false, 0x40100000, 1, EFI_NOT_FOUND, false},
      {"crosses into runtime", false, 0x400ff000, 2, EFI_NOT_FOUND, false},
      {"outside the map", false, 0x50000000, 1, EFI_NOT_FOUND, false},
      {"unaligned", false, 0x40000800, 1, EFI_INVALID_PARAMETER, false},
      {"free never allocated", true, 0x40000000, 1, EFI_NOT_FOUND, true},
      {"free runtime region", true, 0x40100000, 1, EFI_NOT_FOUND, true},
      {"free past an allocation", true, 0x40040000, 0x11, EFI_NOT_FOUND, true},
      {"free unaligned", true, 0x40040800, 1, EFI_INVALID_PARAMETER, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
    fw.set_memory_map(firmware_map());
    EFI_PHYSICAL_ADDRESS held = 0x40040000;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 0x10, &held), EFI_SUCCESS);
    std::vector<EFI_MEMORY_DESCRIPTOR> before = fw.memory_map();
    UINTN key = fw.map_key();
    EFI_STATUS status = EFI_SUCCESS;
    testing::TestPartResultArray failures;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      EFI_PHYSICAL_ADDRESS at = r.address;
      status = r.free ? bs->FreePages(r.address, r.pages)
                      : bs->AllocatePages(AllocateAddress, EfiLoaderData, r.pages, &at);
    }
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(failures.size(), r.loud ? 1 : 0);
    EXPECT_TRUE(maps_equal(fw.memory_map(), before));
    EXPECT_EQ(fw.map_key(), key);
    EXPECT_EQ(fw.pages_allocated(), 0x10u);
  }
}

// AnyPages and MaxAddress take the highest pages that fit below the limit
// (below 4 GiB for AnyPages), out of one conventional descriptor.
TEST(FakeMemory, TopDownBelowALimit) {
  struct Row {
    EFI_ALLOCATE_TYPE type;
    u64 limit;
    u64 pages;
    EFI_STATUS status;
    u64 address;
  };
  const std::vector<Row> rows = {
      {AllocateAnyPages, 0, 0x10, EFI_SUCCESS, 0xfeff0000},
      {AllocateMaxAddress, 0xffffffff, 0x10, EFI_SUCCESS, 0xfeff0000},
      {AllocateMaxAddress, 0xffffffffffffffffull, 0x10, EFI_SUCCESS, 0x1000f0000ull},
      {AllocateMaxAddress, 0x400fffff, 0x10, EFI_SUCCESS, 0x400f0000},
      {AllocateMaxAddress, 0x400ffffe, 0x10, EFI_SUCCESS, 0x400ef000},  // the last page is not whole
      {AllocateMaxAddress, 0x4000ffff, 0x10, EFI_SUCCESS, 0x40000000},
      {AllocateMaxAddress, 0x4000fffe, 0x10, EFI_NOT_FOUND, 0},
      {AllocateAnyPages, 0, 0x101, EFI_NOT_FOUND, 0},  // no one descriptor holds it
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.type << " 0x" << std::hex << r.limit);
    FakeFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
    fw.set_memory_map({descriptor(EfiConventionalMemory, 0x40000000, 0x100, attr),
                       descriptor(EfiConventionalMemory, 0x100000000ull, 0x100, attr),
                       descriptor(EfiConventionalMemory, 0xfef00000, 0x100, attr),
                       descriptor(EfiConventionalMemory, 0x40100000, 0x100, attr)});
    // Keep the fourth region out of the way of every row but the first ones.
    EFI_PHYSICAL_ADDRESS blocker = 0x40100000;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 0x100, &blocker), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS at = r.limit;
    EXPECT_EQ(bs->AllocatePages(r.type, EfiLoaderData, r.pages, &at), r.status);
    if (r.status == EFI_SUCCESS) EXPECT_EQ(at, r.address);
    EXPECT_EQ(fw.pages_allocated(), 0x100 + (r.status == EFI_SUCCESS ? r.pages : 0));
  }
}

// GetMemoryMap at other strides: records at the stride, runtime
// descriptors with their attributes, the spare bytes zero; a scripted growth
// shows in the next answer only.
TEST(FakeMemory, AnswerAtStrideAndGrowth) {
  for (u32 stride : {40u, 48u, 56u}) {
    SCOPED_TRACE(stride);
    FakeFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
    fw.set_memory_map(firmware_map(), stride, 3);
    fw.grow_map_on_next_fetch(2);
    std::vector<u8> buffer(stride * 8, 0x55);
    UINTN size = buffer.size(), key = 0, descriptor_size = 0;
    u32 version = 0;
    auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data());
    ASSERT_EQ(bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
    EXPECT_EQ(size, 6u * stride);
    EXPECT_EQ(descriptor_size, stride);
    EXPECT_EQ(version, 3u);
    EXPECT_EQ(key, fw.map_key());
    for (u32 i = 0; i < 6; ++i) {
      EFI_MEMORY_DESCRIPTOR d;
      memcpy(&d, buffer.data() + i * stride, sizeof(d));
      if (i < 4) EXPECT_TRUE(same(d, firmware_map()[i])) << i;
      else EXPECT_EQ(d.Type, EfiBootServicesData);
      for (u32 b = sizeof(d); b < stride; ++b) EXPECT_EQ(buffer[i * stride + b], 0) << i;
    }
    EXPECT_EQ(buffer[6 * stride], 0x55);
    size = buffer.size();
    ASSERT_EQ(bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
    EXPECT_EQ(size, 6u * stride);
  }
}

// The key changes with every allocation and free that succeeds.
TEST(FakeMemory, KeyFollowsEveryChange) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  fw.set_memory_map(firmware_map());
  UINTN key = fw.map_key();
  EFI_PHYSICAL_ADDRESS at = 0x40000000;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &at), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
  key = fw.map_key();
  EFI_PHYSICAL_ADDRESS taken = at;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_NOT_FOUND);
  EXPECT_EQ(fw.map_key(), key);
  ASSERT_EQ(bs->FreePages(at, 1), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
}

TEST(FakeMemory, OverlappingMapFailsTheTest) {
  FakeFirmware fw;
  EXPECT_NONFATAL_FAILURE(fw.set_memory_map({descriptor(EfiConventionalMemory, 0x1000, 2),
                                             descriptor(EfiLoaderData, 0x2000, 1)}),
                          "overlap");
}

}  // namespace
