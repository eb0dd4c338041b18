// The initrd loader against a fake load-file-2 provider on the vendor media
// path: the calls it makes, the sizes it trusts, and what each failure leaves.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/fake/fake_protocols.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/loaders/initrd.hpp"
#include "uefi/memory/memory_map.hpp"

using namespace stub;

namespace {

using fake::FakeFirmware;
using fake::FakeLoadFile2;
using fake::Service;

constexpr u32 untouched = 0xdeadbeef;
constexpr u32 no_limit = 0xffffffff;
constexpr u32 mib = 1024 * 1024;
constexpr char loaded_message[] =
    "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\r\n";

std::vector<u8> pattern(u32 size) {
  std::vector<u8> bytes(size);
  for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 13 + (i >> 9));
  return bytes;
}

u64 arg(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(InitrdMediaPath, BytesAsFirmwareMatchesThem) {
  const u8 expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                           0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  EXPECT_EQ(memcmp(&stub::initrd_media_path, expected, sizeof(expected)), 0);
}

// The kernel address's 4 MiB boundary plus 512 MiB, summed without the
// 32-bit wrap that would put the limit below a kernel at 0xE0400000 or above.
TEST(InitrdHardLimit, WindowAboveTheKernelClampedTo4GiB) {
  struct Row {
    u32 kernel_address;
    u32 limit;
  };
  const Row rows[] = {
      {0x40008000, 0x60000000}, {0x403fffff, 0x60000000}, {0x40400000, 0x60400000},
      {0xdfc08000, 0xffc00000},  // the highest window that still ends below 4 GiB
      {0xe0008000, 0xffffffff},  // the sum is exactly 4 GiB
      {0xe0408000, 0xffffffff}, {0xf0008000, 0xffffffff}, {0xffffffff, 0xffffffff},
      {0x00000000, 0x20000000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.kernel_address);
    EXPECT_EQ(stub::initrd_hard_limit(r.kernel_address), r.limit);
  }
}

// A firmware with RAM and, unless a test removes it, a provider on the path.
struct InitrdLoad : ::testing::Test {
  FakeFirmware fw;
  FakeLoadFile2 provider{pattern(4097)};
  EFI_HANDLE handle = nullptr;
  u32 address = untouched;
  u32 size = untouched;
  std::vector<u64> claim_limits;

  InitrdLoad() {
    fw.add_ram(8 * mib);
    handle = fw.add_handle(&stub::initrd_media_path.vendor.Header);
    fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &provider);
    fw.before(Service::AllocatePages, [this] {
      claim_limits.push_back(
          *reinterpret_cast<const u64*>(static_cast<uintptr_t>(fw.calls().back().args[3])));
    });
  }

  EFI_STATUS fetch(u32 hard_limit = no_limit) {
    address = size = untouched;
    return stub::fetch_initrd_by_loadfile2(&fw.loaded_image(), &address, &size, no_limit,
                                           hard_limit);
  }

  std::vector<u8> loaded() const {
    const u8* p = reinterpret_cast<const u8*>(static_cast<uintptr_t>(address));
    return std::vector<u8>(p, p + size);
  }
};

TEST_F(InitrdLoad, LoadsEverySize) {
  for (u32 n : {1u, 4095u, 4096u, 4097u, 3 * mib + 1}) {
    SCOPED_TRACE(n);
    provider.contents = pattern(n);
    size_t calls_before = fw.calls().size();
    fw.clear_console();
    ASSERT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(size, n);
    EXPECT_EQ(loaded(), provider.contents);
    ASSERT_EQ(fw.pages().size(), 1u);
    EXPECT_EQ(fw.pages()[0].address, address);
    EXPECT_EQ(fw.pages()[0].pages, (n + 4095) / 4096);
    EXPECT_EQ(fw.pages()[0].type, EfiLoaderData);
    EXPECT_EQ(fw.console_utf8(), loaded_message);
    EXPECT_TRUE(fw.pool().empty());

    // LocateDevicePath, HandleProtocol, the probe, the claim, the load.
    std::vector<Service> order;
    for (size_t i = calls_before; i < fw.calls().size(); ++i)
      if (fw.calls()[i].service != Service::OutputString) order.push_back(fw.calls()[i].service);
    EXPECT_EQ(order, (std::vector<Service>{Service::LocateDevicePath, Service::HandleProtocol,
                                           Service::LoadFile, Service::AllocatePages,
                                           Service::LoadFile}));
    std::vector<fake::Call> loads = fw.calls_to(Service::LoadFile);
    const fake::Call& probe = loads[loads.size() - 2];
    const fake::Call& load = loads.back();
    // Both get the rest of the path behind the handle's part: the end node
    // of the loader's own media path (each translation unit has its copy of
    // the constant, so it is told by its bytes and its place in the path).
    for (const fake::Call* call : {&probe, &load}) {
      auto* rest = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(call->args[1]);
      ASSERT_NE(rest, nullptr);
      EXPECT_EQ(rest->Type, END_DEVICE_PATH_TYPE);
      EXPECT_EQ(rest->SubType, END_ENTIRE_DEVICE_PATH_SUBTYPE);
      EXPECT_EQ(rest->Length[0], sizeof(EFI_DEVICE_PATH_PROTOCOL));
      const u8* vendor = reinterpret_cast<const u8*>(rest) - sizeof(VENDOR_DEVICE_PATH);
      EXPECT_EQ(memcmp(vendor, &stub::initrd_media_path.vendor, sizeof(VENDOR_DEVICE_PATH)), 0);
    }
    EXPECT_EQ(probe.args[2], 0u) << "BootPolicy";
    EXPECT_EQ(load.args[2], 0u) << "BootPolicy";
    EXPECT_EQ(probe.args[4], 0u) << "the probe offers no room";
    EXPECT_EQ(probe.args[5], 0u) << "the probe offers no buffer";
    EXPECT_EQ(load.args[4], n);
    EXPECT_EQ(load.args[5], address);
    fw.table()->BootServices->FreePages(address, (n + 4095) / 4096);
  }
}

TEST_F(InitrdLoad, ClaimBelowTheHardLimit) {
  ASSERT_EQ(fetch(0x9fffffff), EFI_SUCCESS);
  EXPECT_EQ(claim_limits, std::vector<u64>{0x9fffffff});
  const fake::Call claim = fw.calls_to(Service::AllocatePages).back();
  EXPECT_EQ(claim.args[0], AllocateMaxAddress);
  EXPECT_EQ(claim.args[1], EfiLoaderData);
  EXPECT_EQ(claim.args[2], 2u);
}

// A load that reports fewer bytes than the probe: its size is the one
// reported, and the whole pages behind its bytes go back at once, so that
// giving back the reported size, as the caller does, leaves nothing claimed.
TEST_F(InitrdLoad, ShortLoadKeepsOnlyThePagesOfItsBytes) {
  struct Row {
    u32 probed;
    u32 loaded;
    u32 pages_kept;
  };
  const Row rows[] = {
      {4097, 4000, 1}, {4097, 4096, 1}, {4097, 4097, 2}, {3 * mib + 1, 5000, 2},
      {3 * mib + 1, 3 * mib, 768}, {8192, 1, 1}, {4097, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.probed << " probed, " << r.loaded << " loaded");
    provider.contents = pattern(r.probed);
    provider.loaded_size = r.loaded;
    ASSERT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(size, r.loaded);
    const fake::Call claim = fw.calls_to(Service::AllocatePages).back();
    EXPECT_EQ(claim.args[2], (r.probed + 4095) / 4096) << "claimed for the probe's size";
    EXPECT_EQ(fw.pages_allocated(), r.pages_kept);
    if (r.pages_kept != 0) {
      ASSERT_EQ(fw.pages().size(), 1u);
      EXPECT_EQ(fw.pages()[0].address, address) << "the head of the block is kept";
    } else {
      EXPECT_EQ(address, 0u) << "no block is named when none is kept";
    }
    stub::release_pages(size, address);
    EXPECT_TRUE(fw.pages().empty()) << "the reported size gives back all that is held";
  }
}

TEST_F(InitrdLoad, MissingPlaceIsRefusedWithoutFirmwareCalls) {
  size_t before = fw.calls().size();
  EXPECT_EQ(stub::fetch_initrd_by_loadfile2(&fw.loaded_image(), nullptr, &size, 0, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(stub::fetch_initrd_by_loadfile2(&fw.loaded_image(), &address, nullptr, 0, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.calls().size(), before);
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(size, untouched);
}

// No provider at all, and every lookup that answers EFI_NOT_FOUND: no
// initial RAM disk, silently, and nothing allocated.
TEST(InitrdAbsent, SuccessWithNothing) {
  struct Row {
    const char* label;
    bool provider_on_path;
    Service service;  // scripted to answer EFI_NOT_FOUND (Unexpected: none)
    u32 hard_limit;
    u32 probe_size;
  };
  const std::vector<Row> rows = {
      {"no handle on the media path", false, Service::Unexpected, no_limit, 4097},
      {"LocateDevicePath not found", true, Service::LocateDevicePath, no_limit, 4097},
      {"HandleProtocol not found", true, Service::HandleProtocol, no_limit, 4097},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeFirmware fw;
    fw.add_ram(mib);
    FakeLoadFile2 provider(pattern(4097));
    provider.probe_size = r.probe_size;
    // A provider elsewhere must not be taken for the initrd.
    EFI_HANDLE other = fw.add_handle();
    fw.install_protocol(other, EFI_LOAD_FILE2_PROTOCOL_GUID, &provider);
    if (r.provider_on_path) {
      EFI_HANDLE h = fw.add_handle(&stub::initrd_media_path.vendor.Header);
      fw.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &provider);
    }
    if (r.service != Service::Unexpected) fw.answer(r.service, {EFI_NOT_FOUND});
    u32 address = untouched, size = untouched;
    EXPECT_EQ(stub::fetch_initrd_by_loadfile2(&fw.loaded_image(), &address, &size, no_limit,
                                              r.hard_limit),
              EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fw.console_utf8(), "");
    EXPECT_TRUE(fw.pages().empty());
    EXPECT_TRUE(fw.pool().empty());
    if (!r.provider_on_path) {
      EXPECT_EQ(fw.count(Service::LoadFile), 0u);
    }
  }
}

// Every failure: its status, no message of its own, places unwritten and no
// pages left. An initrd on offer that finds no room below its limit is one.
TEST(InitrdFailures, StatusAndNothingLeft) {
  struct Row {
    const char* label;
    std::function<void(FakeFirmware&, FakeLoadFile2&)> script;
    EFI_STATUS status;
    u32 hard_limit = no_limit;
  };
  using F = FakeFirmware&;
  using L = FakeLoadFile2&;
  const std::vector<Row> rows = {
      {"LocateDevicePath fails",
       [](F fw, L) { fw.answer(Service::LocateDevicePath, {EFI_DEVICE_ERROR}); },
       EFI_DEVICE_ERROR},
      {"HandleProtocol fails",
       [](F fw, L) { fw.answer(Service::HandleProtocol, {EFI_UNSUPPORTED}); }, EFI_UNSUPPORTED},
      {"claim out of resources",
       [](F fw, L) { fw.answer(Service::AllocatePages, {EFI_OUT_OF_RESOURCES}); },
       EFI_OUT_OF_RESOURCES},
      {"claim not found", [](F fw, L) { fw.answer(Service::AllocatePages, {EFI_NOT_FOUND}); },
       EFI_NOT_FOUND},
      {"no memory below the hard limit", [](F, L) {}, EFI_NOT_FOUND, 0x0fff},
      {"a size beyond all memory", [](F, L lf) { lf.probe_size = 0x7ffff001; }, EFI_NOT_FOUND},
      {"probe answers success", [](F, L lf) { lf.probe_status = EFI_SUCCESS; }, EFI_LOAD_ERROR},
      {"probe answers not found", [](F fw, L) { fw.answer(Service::LoadFile, {EFI_NOT_FOUND}); },
       EFI_LOAD_ERROR},
      {"probe answers a device error",
       [](F fw, L) { fw.answer(Service::LoadFile, {EFI_DEVICE_ERROR}); }, EFI_LOAD_ERROR},
      {"load fails",
       [](F fw, L) { fw.answer(Service::LoadFile, {EFI_SUCCESS, EFI_DEVICE_ERROR}); },
       EFI_LOAD_ERROR},
      {"load reports more than the block holds", [](F, L lf) { lf.loaded_size = 4098; },
       EFI_LOAD_ERROR},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeFirmware fw;
    fw.add_ram(mib);
    FakeLoadFile2 provider(pattern(4097));
    EFI_HANDLE h = fw.add_handle(&stub::initrd_media_path.vendor.Header);
    fw.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &provider);
    r.script(fw, provider);
    u32 address = untouched, size = untouched;
    EXPECT_EQ(stub::fetch_initrd_by_loadfile2(&fw.loaded_image(), &address, &size, no_limit,
                                              r.hard_limit),
              r.status);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
    EXPECT_EQ(fw.console_utf8(), "");
    EXPECT_TRUE(fw.pages().empty()) << "pages left behind";
    EXPECT_TRUE(fw.pool().empty());
  }
}

TEST_F(InitrdLoad, OddAndEmptySizes) {
  // An odd size is claimed in whole pages and reported as it is.
  provider.contents = pattern(12345);
  ASSERT_EQ(fetch(), EFI_SUCCESS);
  EXPECT_EQ(size, 12345u);
  EXPECT_EQ(fw.pages_allocated(), 4u);
  fw.table()->BootServices->FreePages(address, 4);

  // A probe of no bytes: whatever the claim of no pages answers, no block is
  // left and no non-zero size is handed on.
  provider.contents.clear();
  EFI_STATUS status = fetch();
  EXPECT_TRUE(fw.pages().empty());
  EXPECT_EQ(size, status == EFI_SUCCESS ? 0u : untouched);
}

}  // namespace
