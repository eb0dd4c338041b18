// Pages below a limit, pages given back, first-fit pages above a minimum and
// an image moved into new pages, against the fake firmware's memory map.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/memory/memory_test_support.hpp"
#include "uefi/memory/memory_map.hpp"

using namespace stub;

namespace {

using fake::descriptor;
using fake::FakeFirmware;
using fake::Service;

using memory_test::crlf;
using memory_test::untouched;

// claim_pages_below: the page count and the limit as the firmware gets them.
TEST(ClaimPagesBelow, PagesAndLimit) {
  struct Row {
    u32 size;
    u32 maximum;
    u64 pages;
    u64 limit;
    u32 address;  // top-down from the limit in the map below
  };
  const std::vector<Row> rows = {
      {1, 0xffffffff, 1, 0xffffffff, 0xfffff000},
      {4096, 0xffffffff, 1, 0xffffffff, 0xfffff000},
      {4097, 0xffffffff, 2, 0xffffffff, 0xffffe000},
      {0x200000, 0xffffffff, 0x200, 0xffffffff, 0xffe00000},
      {0xffffffff, 0xffffffff, 0x100000, 0xffffffff, 0},  // no wrap to 0 pages
      {1, 0x7fffffff, 1, 0x7fffffff, 0x7ffff000},
      {1, 0x80000000, 1, 0x7fffffff, 0x7ffff000},
      {1, 0x12345, 1, 0x11fff, 0x11000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.size << " below 0x" << r.maximum);
    FakeFirmware fw;
    fw.set_memory_map({descriptor(EfiConventionalMemory, 0, 0x100000)});
    u32 address = untouched;
    ASSERT_EQ(stub::claim_pages_below(r.size, &address, r.maximum), EFI_SUCCESS);
    ASSERT_EQ(fw.count(Service::AllocatePages), 1u);
    EXPECT_EQ(fw.calls_to(Service::AllocatePages)[0].args,
              (std::vector<u64>{AllocateMaxAddress, EfiLoaderData, r.pages,
                                fw.calls_to(Service::AllocatePages)[0].args[3], r.limit}));
    EXPECT_EQ(address, r.address);
    ASSERT_EQ(fw.pages().size(), 1u);
    EXPECT_EQ(fw.pages()[0].address, r.address);
    EXPECT_EQ(fw.pages()[0].type, EfiLoaderData);
  }
}

// A refused claim leaves the address variable and the firmware's pages alone.
TEST(ClaimPagesBelow, Refused) {
  FakeFirmware fw;
  fw.set_memory_map({descriptor(EfiConventionalMemory, 0x40000000, 0x10)});
  u32 address = untouched;
  EXPECT_EQ(stub::claim_pages_below(0x11000, &address, 0xffffffff), EFI_NOT_FOUND);
  EXPECT_EQ(address, untouched);
  fw.fail_call(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(stub::claim_pages_below(0x1000, &address, 0xffffffff), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(fw.pages_allocated(), 0u);
}

TEST(ReleasePages, PageCountsAndSizeZero) {
  FakeFirmware fw;
  fw.set_memory_map({descriptor(EfiConventionalMemory, 0x40000000, 0x100)});
  EFI_PHYSICAL_ADDRESS at = 0x40000000;
  ASSERT_EQ(fw.table()->BootServices->AllocatePages(AllocateAddress, EfiLoaderData, 0x100, &at),
            EFI_SUCCESS);
  stub::release_pages(0, 0x40000000);
  EXPECT_EQ(fw.count(Service::FreePages), 0u);
  stub::release_pages(1, 0x40000000);        // one page
  stub::release_pages(4097, 0x40001000);     // two pages
  stub::release_pages(0x8000, 0x40003000);   // eight
  std::vector<fake::Call> frees = fw.calls_to(Service::FreePages);
  ASSERT_EQ(frees.size(), 3u);
  EXPECT_EQ(frees[0].args, (std::vector<u64>{0x40000000, 1}));
  EXPECT_EQ(frees[1].args, (std::vector<u64>{0x40001000, 2}));
  EXPECT_EQ(frees[2].args, (std::vector<u64>{0x40003000, 8}));
  EXPECT_EQ(fw.pages_allocated(), 0x100u - 11);
  // A firmware failure is not reported and changes nothing else.
  fw.fail_call(Service::FreePages, 4, EFI_INVALID_PARAMETER);
  stub::release_pages(0x1000, 0x4000b000);
  EXPECT_EQ(fw.pages_allocated(), 0x100u - 11);
}

// First fit, at every stride a firmware may report: the first conventional
// region in map order that holds the aligned block at or above the minimum.
TEST(AllocateFirstFitAbove, Placement) {
  const auto conv = [](u64 start, u64 pages) { return descriptor(EfiConventionalMemory, start, pages); };
  struct Row {
    const char* label;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    u32 size, alignment, minimum;
    EFI_STATUS status;
    u32 address;
  };
  const std::vector<Row> rows = {
      {"minimum inside a region", {conv(0x40000000, 0x1000)}, 0x1000, 0x10000, 0x40001234,
       EFI_SUCCESS, 0x40010000},
      {"minimum above a region's end", {conv(0x40000000, 0x10), conv(0x50000000, 0x10)}, 0x1000,
       0x1000, 0x40010000, EFI_SUCCESS, 0x50000000},
      {"minimum at a region's last page", {conv(0x40000000, 0x10)}, 0x1000, 0x1000, 0x4000f000,
       EFI_SUCCESS, 0x4000f000},
      {"aligned and exactly as large", {conv(0x40000000, 0x2200)}, 0x2200000, 0x1000, 0,
       EFI_SUCCESS, 0x40000000},
      {"one page short", {conv(0x40000000, 0x21ff), conv(0x60000000, 0x2200)}, 0x2200000, 0x1000,
       0, EFI_SUCCESS, 0x60000000},
      {"alignment pushes the end out", {conv(0x40001000, 0x10), conv(0x40100000, 0x10)}, 0x2000,
       0x100000, 0, EFI_SUCCESS, 0x40100000},
      {"map order, not the lowest", {conv(0x80000000, 0x100), conv(0x40000000, 0x100)}, 0x1000,
       0x1000, 0, EFI_SUCCESS, 0x80000000},
      {"not the best fit", {conv(0x40000000, 0x1000), conv(0x50000000, 1)}, 0x1000, 0x1000, 0,
       EFI_SUCCESS, 0x40000000},
      {"only conventional memory",
       {descriptor(EfiBootServicesData, 0x40000000, 0x100),
        descriptor(EfiRuntimeServicesData, 0x40100000, 0x100, EFI_MEMORY_RUNTIME),
        descriptor(EfiLoaderData, 0x40200000, 0x100), conv(0x40300000, 0x100)},
       0x1000, 0x1000, 0, EFI_SUCCESS, 0x40300000},
      {"size rounded up to pages", {conv(0x40000000, 1), conv(0x50000000, 2)}, 0x1001, 0x1000, 0,
       EFI_SUCCESS, 0x50000000},
      {"alignment below a page", {conv(0x40000000, 0x10)}, 0x1000, 16, 0x40000800, EFI_SUCCESS,
       0x40001000},
      {"a start of 0 stays 0", {conv(0, 0x10)}, 0x1000, 0x10000, 0, EFI_SUCCESS, 0},
      {"above 4 GiB skipped", {conv(0x100000000ull, 0x10000), conv(0x40000000, 0x10)}, 0x1000,
       0x1000, 0, EFI_SUCCESS, 0x40000000},
      {"crossing 4 GiB skipped", {conv(0xfffff000, 2), conv(0x40000000, 0x10)}, 0x2000, 0x1000, 0,
       EFI_SUCCESS, 0x40000000},
      {"ending at 4 GiB taken", {conv(0xffffe000, 4)}, 0x2000, 0x1000, 0, EFI_SUCCESS, 0xffffe000},
      {"aligned start past 4 GiB", {conv(0xfff01000, 0x200)}, 0x1000, 0x100000, 0, EFI_NOT_FOUND,
       0},
      {"region end short of the block by half a page", {conv(0x40000800, 1), conv(0x50000000, 1)},
       0x1000, 0x1000, 0, EFI_SUCCESS, 0x50000000},
      {"nothing fits", {conv(0x40000000, 0x10)}, 0x11000, 0x1000, 0, EFI_NOT_FOUND, 0},
      {"empty map", {}, 0x1000, 0x1000, 0, EFI_NOT_FOUND, 0},
  };
  for (u32 stride : {40u, 48u, 56u, 44u}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.label << ", stride " << stride);
      FakeFirmware fw;
      fw.set_memory_map(r.map, stride, 1);
      u32 address = untouched;
      EXPECT_EQ(stub::allocate_first_fit_above(r.size, r.alignment, &address, r.minimum), r.status);
      EXPECT_TRUE(fw.pool().empty());  // the map's buffer freed in every case
      if (r.status != EFI_SUCCESS) {
        EXPECT_EQ(address, untouched);
        EXPECT_EQ(fw.pages_allocated(), 0u);
        continue;
      }
      EXPECT_EQ(address, r.address);
      u64 pages = (r.size + 0xfffull) >> 12;
      ASSERT_EQ(fw.count(Service::AllocatePages), 1u);
      fake::Call call = fw.calls_to(Service::AllocatePages)[0];
      EXPECT_EQ(call.args, (std::vector<u64>{AllocateAddress, EfiLoaderData, pages, call.args[3],
                                             r.address}));
      ASSERT_EQ(fw.pages().size(), 1u);
      EXPECT_EQ(fw.pages()[0].address, r.address);
      EXPECT_EQ(fw.pages()[0].pages, pages);
    }
  }
}

// A candidate the firmware refuses is passed over, not retried; when every
// one is refused the map is freed all the same and nothing is held.
TEST(AllocateFirstFitAbove, RefusedCandidates) {
  struct Row {
    std::vector<u32> refused;  // AllocatePages calls answered EFI_NOT_FOUND
    EFI_STATUS status;
    u32 address;
    u32 attempts;
  };
  const std::vector<Row> rows = {
      {{1}, EFI_SUCCESS, 0x50000000, 2},
      {{1, 2}, EFI_SUCCESS, 0x60000000, 3},
      {{1, 2, 3}, EFI_NOT_FOUND, untouched, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.refused.size());
    FakeFirmware fw;
    fw.set_memory_map({descriptor(EfiConventionalMemory, 0x40000000, 0x10),
                       descriptor(EfiConventionalMemory, 0x50000000, 0x10),
                       descriptor(EfiReservedMemoryType, 0x58000000, 0x10),
                       descriptor(EfiConventionalMemory, 0x60000000, 0x10)},
                      48);
    for (u32 n : r.refused) fw.fail_call(Service::AllocatePages, n, EFI_NOT_FOUND);
    u32 address = untouched;
    EXPECT_EQ(stub::allocate_first_fit_above(0x1000, 0x1000, &address, 0), r.status);
    EXPECT_EQ(address, r.address);
    EXPECT_EQ(fw.count(Service::AllocatePages), r.attempts);
    EXPECT_TRUE(fw.pool().empty());
    EXPECT_EQ(fw.pages_allocated(), r.status == EFI_SUCCESS ? 1u : 0u);
  }
}

// A failed map fetch is the result; nothing is allocated or kept.
TEST(AllocateFirstFitAbove, MapFetchFails) {
  struct Row {
    Service service;
    EFI_STATUS status;
    u32 stride;
    EFI_STATUS expected;
  };
  for (Row r : {Row{Service::AllocatePool, EFI_OUT_OF_RESOURCES, 40, EFI_OUT_OF_RESOURCES},
                Row{Service::GetMemoryMap, EFI_DEVICE_ERROR, 40, EFI_DEVICE_ERROR},
                Row{Service::GetMemoryMap, EFI_SUCCESS, 0, EFI_UNSUPPORTED}}) {
    SCOPED_TRACE(testing::Message() << std::hex << r.status << " stride " << r.stride);
    FakeFirmware fw;
    fw.set_memory_map({descriptor(EfiConventionalMemory, 0x40000000, 0x10)}, r.stride);
    if (r.status != EFI_SUCCESS) fw.fail_call(r.service, 1, r.status);
    u32 address = untouched;
    EXPECT_EQ(stub::allocate_first_fit_above(0x1000, 0x1000, &address, 0), r.expected);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(fw.count(Service::AllocatePages), 0u);
    EXPECT_TRUE(fw.pool().empty());
  }
}

// move_image_to with real memory: the bytes copied, the old copy left as it was.
struct MoveFixture {
  FakeFirmware fw;
  u32 ram;  // 64 KiB; the image sits in its first page
  std::vector<u8> image;

  MoveFixture() : ram(fw.add_ram(0x10000)), image(3000) {
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(i * 7 + 1);
    EFI_PHYSICAL_ADDRESS at = ram;
    EXPECT_EQ(fw.table()->BootServices->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &at),
              EFI_SUCCESS);
    memcpy(bytes(ram), image.data(), image.size());
    fw.clear_console();
  }
  static u8* bytes(u32 address) { return reinterpret_cast<u8*>(uintptr_t{address}); }
  bool holds_image(u32 address) const { return memcmp(bytes(address), image.data(), image.size()) == 0; }
};

TEST(MoveImageTo, ToThePreferredAddress) {
  MoveFixture m;
  u32 address = m.ram;
  ASSERT_EQ(stub::move_image_to(&address, 3000, 0x2001, m.ram + 0x4000, 0x1000, 0), EFI_SUCCESS);
  EXPECT_EQ(address, m.ram + 0x4000);
  EXPECT_TRUE(m.holds_image(address));
  EXPECT_TRUE(m.holds_image(m.ram));  // neither freed nor cleared
  EXPECT_EQ(m.fw.count(Service::GetMemoryMap), 0u);
  ASSERT_EQ(m.fw.pages().size(), 2u);
  EXPECT_EQ(m.fw.pages()[1].address, m.ram + 0x4000);
  EXPECT_EQ(m.fw.pages()[1].pages, 3u);
  EXPECT_EQ(m.fw.pages()[1].type, EfiLoaderData);
}

// The preferred pages are taken or not page aligned: first fit above the
// minimum, at the alignment.
TEST(MoveImageTo, FirstFitWhenThePreferredPagesAreRefused) {
  for (u32 preferred_offset : {0x0u, 0x4800u}) {  // the image's own page; unaligned
    SCOPED_TRACE(preferred_offset);
    MoveFixture m;
    u32 address = m.ram;
    ASSERT_EQ(stub::move_image_to(&address, 3000, 0x1000, m.ram + preferred_offset, 0x2000,
                                  m.ram + 0x1000),
              EFI_SUCCESS);
    EXPECT_EQ(address, ((m.ram + 0x1000 - 1) | 0x1fff) + 1);
    EXPECT_TRUE(m.holds_image(address));
    EXPECT_TRUE(m.holds_image(m.ram));
    EXPECT_EQ(m.fw.pages_allocated(), 2u);
    EXPECT_TRUE(m.fw.pool().empty());
    EXPECT_EQ(m.fw.console_utf8(), "");
  }
}

TEST(MoveImageTo, NoMemoryAnywhere) {
  struct Row {
    EFI_STATUS pool_status;  // of the first-fit map fetch
    EFI_STATUS expected;
  };
  for (Row r : {Row{EFI_SUCCESS, EFI_NOT_FOUND}, Row{EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES}}) {
    MoveFixture m;
    if (r.pool_status != EFI_SUCCESS) m.fw.fail_call(Service::AllocatePool, 1, r.pool_status);
    u32 address = m.ram;
    EXPECT_EQ(stub::move_image_to(&address, 3000, 0x20000, m.ram + 0x1000, 0x1000, 0), r.expected);
    EXPECT_EQ(address, m.ram);
    EXPECT_EQ(m.fw.pages_allocated(), 1u);
    EXPECT_TRUE(m.fw.pool().empty());
    EXPECT_EQ(m.fw.console_utf8(), crlf("EFI stub: ERROR: Failed to allocate usable memory for kernel.\n"));
  }
}

TEST(MoveImageTo, BadArgumentsMakeNoFirmwareCall) {
  struct Row {
    bool null_variable;
    u32 image_size, allocation_size;
  };
  for (Row r : {Row{true, 1, 1}, Row{false, 0, 1}, Row{false, 1, 0}, Row{false, 0x1001, 0x1000}}) {
    SCOPED_TRACE(testing::Message() << r.null_variable << " " << r.image_size << " " << r.allocation_size);
    FakeFirmware fw;
    fw.add_ram(0x10000);
    u32 address = untouched;
    EXPECT_EQ(stub::move_image_to(r.null_variable ? nullptr : &address, r.image_size,
                                  r.allocation_size, 0, 0x1000, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(address, untouched);
    EXPECT_TRUE(fw.calls().empty());
  }
}

}  // namespace
