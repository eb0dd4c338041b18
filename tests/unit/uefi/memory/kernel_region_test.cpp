// The kernel region: where kernel_base lands for a block's start, which
// pages go back to the firmware, and what is left after each failure.
#include "uefi/memory/kernel_region.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/fake/fake_image_words.hpp"
#include "tests/unit/uefi/memory/memory_test_support.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

using fake::descriptor;
using fake::FakeFirmware;
using fake::Service;

using memory_test::crlf;
using memory_test::untouched;

struct Outputs {
  u32 image_addr = untouched, image_size = untouched, reserve_addr = untouched,
      reserve_size = untouched;
  EFI_STATUS run(FakeFirmware& fw) {
    return stub::reserve_kernel_region(&image_addr, &image_size, &reserve_addr, &reserve_size,
                                       &fw.loaded_image());
  }
  bool untouched_all() const {
    return image_addr == untouched && image_size == untouched && reserve_addr == untouched &&
           reserve_size == untouched;
  }
};

// The block's start decides kernel_base; the head below reserve_addr and the
// tail behind the kept 32 MiB are freed, exactly those pages.
TEST(ReserveKernelRegion, KernelBaseAndFreedPages) {
  struct Row {
    u32 alloc;
    u32 kernel_base;
    std::vector<std::vector<u64>> frees;  // FreePages arguments, in order
    bool info;
  };
  const std::vector<Row> rows = {
      {0x40000000, 0x40000000, {{0x40000000, 3}, {0x42003000, 509}}, false},
      {0x40001000, 0x40000000, {{0x40001000, 2}, {0x42003000, 510}}, false},
      {0x40003000, 0x40000000, {{0x42003000, 512}}, false},
      {0x40004000, 0x40200000, {{0x40004000, 511}, {0x42203000, 1}}, true},
      {0x401ff000, 0x40200000, {{0x401ff000, 4}, {0x42203000, 508}}, true},
      {0, 0, {{0, 3}, {0x2003000, 509}}, false},
      // The block ends at 4 GiB: the tail's end wraps to 0 in 32 bits.
      {0xfde00000, 0xfde00000, {{0xfde00000, 3}, {0xffe03000, 509}}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "alloc 0x" << r.alloc);
    FakeFirmware fw;
    fw.set_memory_map({descriptor(EfiConventionalMemory, r.alloc, 0x2200, 0xf),
                       descriptor(EfiConventionalMemory, 0x100000000ull, 0x10000, 0xf)});
    Outputs out;
    ASSERT_EQ(out.run(fw), EFI_SUCCESS);
    u32 reserve = r.kernel_base + 0x3000;
    EXPECT_EQ(out.image_addr, r.kernel_base + 0x8000);
    EXPECT_EQ(out.image_size, 0u);
    EXPECT_EQ(out.reserve_addr, reserve);
    EXPECT_EQ(out.reserve_size, 0x2000000u);
    EXPECT_EQ(fw.calls_to(Service::AllocatePages)[0].args[2], 0x2200u);
    std::vector<std::vector<u64>> frees;
    for (const fake::Call& c : fw.calls_to(Service::FreePages)) frees.push_back(c.args);
    EXPECT_EQ(frees, r.frees);
    // Kept: the 32 MiB from reserve_addr, nothing else; no pool left.
    ASSERT_EQ(fw.pages().size(), 1u);
    EXPECT_EQ(fw.pages()[0].address, reserve);
    EXPECT_EQ(fw.pages()[0].pages, 0x2000u);
    EXPECT_EQ(fw.pages()[0].type, EfiLoaderData);
    EXPECT_TRUE(fw.pool().empty());
    char info[120];
    snprintf(info, sizeof(info), "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\n",
             r.alloc, r.kernel_base);
    EXPECT_EQ(fw.console_utf8(), r.info ? crlf(info) : "");
  }
}

// With the threshold above debug level the addresses are reported too.
TEST(ReserveKernelRegion, DebugMessage) {
  FakeFirmware fw;
  log_threshold = 8;
  fw.set_memory_map({descriptor(EfiConventionalMemory, 0x40004000, 0x2200)});
  Outputs out;
  ASSERT_EQ(out.run(fw), EFI_SUCCESS);
  EXPECT_EQ(fw.console_utf8(),
            crlf("EFI stub: Free memory starts at 0x40004000, setting kernel_base to 0x40200000\n"
                 "EFI stub: DEBUG: image addr == 0x40208000, reserve_addr == 0x40203000\n"));
}

// A failed first fit: its status, one error message, no output written and
// nothing allocated.
TEST(ReserveKernelRegion, FirstFitFails) {
  struct Row {
    const char* label;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    Service failing;
    EFI_STATUS status;
  };
  const std::vector<Row> rows = {
      {"no region large enough", {descriptor(EfiConventionalMemory, 0x40000000, 0x21ff)},
       Service::Unexpected, EFI_NOT_FOUND},
      {"only above 4 GiB", {descriptor(EfiConventionalMemory, 0x100000000ull, 0x10000)},
       Service::Unexpected, EFI_NOT_FOUND},
      {"no pool for the map", {descriptor(EfiConventionalMemory, 0x40000000, 0x4000)},
       Service::AllocatePool, EFI_OUT_OF_RESOURCES},
      {"the firmware refuses the block", {descriptor(EfiConventionalMemory, 0x40000000, 0x4000)},
       Service::AllocatePages, EFI_NOT_FOUND},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeFirmware fw;
    fw.set_memory_map(r.map);
    if (r.failing != Service::Unexpected) fw.fail_call(r.failing, 1, EFI_OUT_OF_RESOURCES);
    Outputs out;
    EXPECT_EQ(out.run(fw), r.status);
    EXPECT_TRUE(out.untouched_all());
    EXPECT_EQ(fw.pages_allocated(), 0u);
    EXPECT_TRUE(fw.pool().empty());
    EXPECT_EQ(fw.console_utf8(),
              crlf("EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"));
  }
}

// A kernel longer than the 0x1ffb000 bytes behind image_addr is refused
// before anything is allocated; one that ends exactly at the kept range's
// end is accepted.
TEST(ReserveKernelRegion, UnpackedLengthMustFit) {
  struct Row {
    u32 length;
    bool fits;
  };
  for (Row r : {Row{fake::carried_kernel_length, true}, Row{0x1ffb000, true}, Row{0, true},
                Row{0x1ffb001, false}, Row{0x02000000, false}, Row{0xffffffff, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << r.length);
    FakeFirmware fw;
    fw.set_memory_map({descriptor(EfiConventionalMemory, 0x40000000, 0x4000)});
    fake::set_unpacked_kernel_size(r.length);
    Outputs out;
    if (r.fits) {
      EXPECT_EQ(out.run(fw), EFI_SUCCESS);
      EXPECT_EQ(fw.pages_allocated(), 0x2000u);
      continue;
    }
    EXPECT_EQ(out.run(fw), EFI_LOAD_ERROR);
    EXPECT_TRUE(out.untouched_all());
    EXPECT_TRUE(fw.calls().size() == fw.count(Service::OutputString));  // no memory service
    char message[120];
    snprintf(message, sizeof(message),
             "EFI stub: ERROR: Kernel of %u bytes does not fit the 33533952 bytes kept for it.\n",
             r.length);
    EXPECT_EQ(fw.console_utf8(), crlf(message));
  }
}

// A failing FreePages is not looked at: the call still succeeds, and those
// pages simply stay allocated.
TEST(ReserveKernelRegion, FailedFreeIsIgnored) {
  FakeFirmware fw;
  fw.set_memory_map({descriptor(EfiConventionalMemory, 0x40004000, 0x2200)});
  fw.fail_call(Service::FreePages, 1, EFI_INVALID_PARAMETER);
  Outputs out;
  ASSERT_EQ(out.run(fw), EFI_SUCCESS);
  EXPECT_EQ(out.reserve_addr, 0x40203000u);
  EXPECT_EQ(fw.count(Service::FreePages), 2u);
  EXPECT_EQ(fw.pages_allocated(), 0x2000u + 511);
}

}  // namespace
