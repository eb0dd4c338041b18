// The stub's main sequence against the fake firmware: every step runs for
// real, the boot core's entry is caught (fake_boot_entry), and each test
// reads what the firmware saw and what the sequence left behind.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <setjmp.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_boot_entry.hpp"
#include "tests/unit/uefi/fake/fake_cpu.hpp"
#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/fake/fake_protocols.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/handoff/graphics_output.hpp"
#include "uefi/loaders/initrd.hpp"
#include "uefi/stub_globals.hpp"
#include "uefi/stub_main.hpp"

namespace {

using namespace stub;
using fake::FakeFirmware;
using fake::Service;

const std::string booting = "EFI stub: Booting Tavik Kernel...\r\n";
const std::string from_table = "EFI stub: Using DTB from configuration table\r\n";
const std::string generating = "EFI stub: Generating empty DTB\r\n";
const std::string exiting = "EFI stub: Exiting boot services...\r\n";

constexpr u32 kernel_ram_bytes = 0x2400000;  // room for the 34 MiB first fit
constexpr u32 other_ram_bytes = 0x400000;    // the tree's 2 MiB, files
constexpr u32 global_variable_attributes = 0x6;  // boot service and runtime access

// A firmware with RAM for the kernel region and the new tree, load options,
// and (unless told otherwise) a device tree among its configuration tables.
struct Machine {
  FakeFirmware fw;
  fake::FakeCpu cpu;  // SVC mode, MMU on, LPAE: how firmware starts the stub
  fake::BootEntryCatcher catcher;
  std::vector<u8> firmware_tree = std::vector<u8>(4096);
  u32 kernel_ram = 0;
  EFI_STATUS status = EFI_SUCCESS;

  explicit Machine(std::string_view options = "console=ttyAMA0", bool with_tree = true,
                   u32 ram_for_kernel = kernel_ram_bytes) {
    kernel_ram = fw.add_ram(ram_for_kernel);
    fw.add_ram(other_ram_bytes);
    fw.set_load_options(fake::utf16(options));
    if (with_tree) {
      EXPECT_EQ(fdt_create_empty_tree(firmware_tree.data(), firmware_tree.size()), 0);
      EXPECT_EQ(fdt_setprop_string(firmware_tree.data(), 0, "model", "firmware-tree"), 0);
      fw.add_config_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
    }
  }

  // True when the sequence ended in the boot core; else `status` holds
  // what it returned to the firmware.
  bool run() {
    if (setjmp(catcher.landing) == 0) {
      status = stub_image_entry(fw.image_handle(), fw.table());
      return false;
    }
    return true;
  }

  std::string console() const { return fw.console_utf8(); }
  bool holds_pool(const void* address) const {
    for (const fake::PoolBlock& b : fw.pool())
      if (b.address == address) return true;
    return false;
  }
};

size_t occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string chosen_string(const void* tree, const char* name) {
  int chosen = fdt_path_offset(tree, "/chosen");
  int length = 0;
  const void* value = chosen < 0 ? nullptr : fdt_getprop(tree, chosen, name, &length);
  return value ? std::string(static_cast<const char*>(value), length ? length - 1 : 0) : "(none)";
}

TEST(StubImageEntry, WrongSignatureIsRefusedSilently) {
  Machine m;
  m.fw.table()->Hdr.Signature ^= 1;
  system_table = nullptr;
  EXPECT_FALSE(m.run());
  EXPECT_EQ(m.status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(system_table, m.fw.table()) << "the table is saved before the test";
  EXPECT_TRUE(m.fw.calls().empty()) << "no firmware call at all";
  EXPECT_TRUE(m.fw.pool().empty());
}

// The whole way: the boot core receives the kernel address, the new tree
// and its packed size; the tree carries the load options; the reservation
// list head is installed empty; the messages come once each, in order.
TEST(StubImageEntry, EntersTheBootCoreWithKernelTreeAndSize) {
  Machine m("console=ttyAMA0 tavik.probe=1");
  ASSERT_TRUE(m.run()) << m.console();
  const fake::BootEntry& e = *m.catcher.entered;
  EXPECT_EQ(e.kernel_address & 0x1fffff, 0x8000u);
  EXPECT_GE(e.kernel_address, m.kernel_ram);
  EXPECT_LE(e.kernel_address + 0x1ffb000, m.kernel_ram + kernel_ram_bytes);
  const void* tree = reinterpret_cast<const void*>(e.device_tree);
  ASSERT_EQ(fdt_check_header(tree), 0);
  EXPECT_EQ(e.tree_size, fdt_totalsize(tree)) << "the packed size, from the header";
  EXPECT_LT(e.tree_size, 0x200000u);
  EXPECT_EQ(chosen_string(tree, "bootargs"), "console=ttyAMA0 tavik.probe=1");
  EXPECT_STREQ(static_cast<const char*>(fdt_getprop(tree, 0, "model", nullptr)), "firmware-tree");
  EXPECT_TRUE(m.fw.boot_services_exited());

  auto* head = static_cast<const u8*>(m.fw.config_table(reservation_list_guid));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(std::vector<u8>(head, head + 16), std::vector<u8>(16, 0));
  for (const fake::PoolBlock& b : m.fw.pool()) {
    if (b.address == head) {
      EXPECT_EQ(b.type, EfiLoaderData);
    }
  }

  std::string out = m.console();
  for (const std::string& line : {booting, from_table, exiting}) EXPECT_EQ(occurrences(out, line), 1u) << out;
  EXPECT_LT(out.find(booting), out.find(from_table));
  EXPECT_LT(out.find(from_table), out.find(exiting));
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

TEST(StubImageEntry, WithoutAFirmwareTreeAnEmptyOneIsGenerated) {
  Machine m("", /*with_tree=*/false);
  ASSERT_TRUE(m.run()) << m.console();
  EXPECT_EQ(occurrences(m.console(), generating), 1u) << m.console();
  const void* tree = reinterpret_cast<const void*>(m.catcher.entered->device_tree);
  EXPECT_EQ(fdt_check_header(tree), 0);
  // Empty load options: the converted line is the empty text, no bootargs.
  EXPECT_EQ(chosen_string(tree, "bootargs"), "(none)");
}

// Failures before the exit: the message, the status back to the firmware,
// and every pool block and page of the failed run given back except the
// tables that stay installed (the processor snapshot).
TEST(StubImageEntry, FailuresUnwindAndReturnTheStatus) {
  struct Case {
    const char* name;
    Service service;
    u32 nth_call;
    EFI_STATUS injected;
    const char* message;
    EFI_STATUS returned;
    u32 ram_for_kernel = kernel_ram_bytes;
  };
  const Case cases[] = {
      {"loaded image", Service::HandleProtocol, 1, EFI_UNSUPPORTED,
       "EFI stub: ERROR: Failed to get loaded image protocol\r\n", EFI_UNSUPPORTED},
      // Pool: 1 the snapshot, 2 the command line, 3 the options' working copy.
      {"command line", Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n",
       EFI_OUT_OF_RESOURCES},
      {"options", Service::AllocatePool, 3, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to parse options\r\n", EFI_OUT_OF_RESOURCES},
      // No region holds 34 MiB: the first fit finds none.
      {"kernel region", Service::Unexpected, 0, EFI_SUCCESS,
       "EFI stub: ERROR: Failed to relocate kernel\r\n", EFI_NOT_FOUND, 0x1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m("console=ttyAMA0", true, c.ram_for_kernel);
    if (c.nth_call != 0) m.fw.fail_call(c.service, c.nth_call, c.injected);
    EXPECT_FALSE(m.run());
    EXPECT_EQ(m.status, c.returned);
    EXPECT_EQ(occurrences(m.console(), c.message), 1u) << m.console();
    EXPECT_EQ(m.fw.pages_allocated(), 0u);
    void* snapshot = m.fw.config_table(cpu_snapshot_table_guid);
    ASSERT_NE(snapshot, nullptr) << "the snapshot stays installed";
    for (const fake::PoolBlock& b : m.fw.pool())
      EXPECT_EQ(b.address, snapshot) << "a pool block was left behind";
    EXPECT_FALSE(m.fw.boot_services_exited());
  }
}

// The tree and exit step fails (both ExitBootServices calls see a stale
// key): the initrd, the kernel's pages and the command line are given back,
// the frame-buffer table is withdrawn, the firmware's tree is left as it
// was, and the status goes to the firmware.
TEST(StubImageEntry, AFailedExitReleasesTheKernelRegionAndKeepsTheFirmwareTree) {
  const std::string options = "console=ttyAMA0 tavik.probe=1";  // not 16 bytes like the records
  Machine m(options);
  std::vector<u8> tree_before = m.firmware_tree;
  fake::FakeLoadFile2 initrd(std::vector<u8>(5000, 0x5a));
  m.fw.install_protocol(m.fw.add_handle(&initrd_media_path.vendor.Header),
                        EFI_LOAD_FILE2_PROTOCOL_GUID, &initrd);
  fake::FakeGop gop({fake::gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0);
  m.fw.install_protocol(m.fw.add_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
  bool initrd_loaded = false;
  m.fw.before(Service::ExitBootServices, [&] { initrd_loaded = m.fw.pages_allocated() > 0x2000; });
  m.fw.answer(Service::ExitBootServices, {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER});
  EXPECT_FALSE(m.run());
  EXPECT_TRUE(initrd_loaded) << "kernel region, initrd and tree were all held before the exit";
  EXPECT_EQ(m.fw.config_table(framebuffer_table_guid), nullptr);
  // Left: the tables that stay installed (snapshot, reservation list) and
  // the final map, which the exit frees no more once ExitBootServices has
  // been called; not the command line.
  for (const fake::PoolBlock& b : m.fw.pool())
    EXPECT_NE(b.size, options.size() + 1) << "the command line was not freed";
  EXPECT_EQ(m.fw.pool().size(), 3u);
  for (const void* table : {m.fw.config_table(cpu_snapshot_table_guid),
                            m.fw.config_table(reservation_list_guid)})
    EXPECT_TRUE(m.holds_pool(table));
  EXPECT_EQ(m.status, EFI_LOAD_ERROR) << "the hand-off's status for a failed exit";
  EXPECT_EQ(occurrences(m.console(),
                        "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n"),
            1u)
      << m.console();
  EXPECT_EQ(m.fw.pages_allocated(), 0u) << "kernel region and new tree given back";
  EXPECT_EQ(m.firmware_tree, tree_before);
  EXPECT_NE(m.fw.config_table(reservation_list_guid), nullptr) << "installed tables stay";
}

// An initrd on offer that finds no room below its limit is reported as the
// other initrd failures are, and the kernel boots without one; with none on
// offer nothing is said.
TEST(StubImageEntry, AnInitrdWithoutRoomIsReportedAndTheBootGoesOn) {
  const std::string failed = "EFI stub: ERROR: Failed to load initrd!\r\n";
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered, no room" : "none on offer");
    Machine m;
    fake::FakeLoadFile2 initrd(std::vector<u8>(5000, 0x5a));
    initrd.probe_size = 0x7ffff001;  // more than any RAM below the limit
    if (offered)
      m.fw.install_protocol(m.fw.add_handle(&initrd_media_path.vendor.Header),
                            EFI_LOAD_FILE2_PROTOCOL_GUID, &initrd);
    ASSERT_TRUE(m.run()) << m.console();
    EXPECT_EQ(occurrences(m.console(), failed), offered ? 1u : 0u) << m.console();
    EXPECT_EQ(occurrences(m.console(), "ERROR"), offered ? 1u : 0u) << m.console();
    const void* tree = reinterpret_cast<const void*>(m.catcher.entered->device_tree);
    EXPECT_EQ(chosen_string(tree, "tavik,initrd-start"), "(none)");
    EXPECT_EQ(chosen_string(tree, "tavik,initrd-end"), "(none)");
    EXPECT_EQ(m.fw.count(Service::LoadFile), offered ? 1u : 0u) << "the probe only";
  }
}

// An initrd load that reports fewer bytes than its probe, then a failed
// exit: everything claimed for it is given back.
TEST(StubImageEntry, AShortInitrdLoadLeavesNothingClaimedAfterAFailedExit) {
  for (UINTN loaded : {UINTN{4000}, UINTN{0}}) {
    SCOPED_TRACE(loaded);
    Machine m;
    fake::FakeLoadFile2 initrd(std::vector<u8>(9000, 0x5a));  // 3 pages claimed
    initrd.loaded_size = loaded;
    m.fw.install_protocol(m.fw.add_handle(&initrd_media_path.vendor.Header),
                          EFI_LOAD_FILE2_PROTOCOL_GUID, &initrd);
    m.fw.answer(Service::ExitBootServices, {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER});
    EXPECT_FALSE(m.run());
    EXPECT_EQ(m.status, EFI_LOAD_ERROR);
    EXPECT_EQ(m.fw.pages_allocated(), 0u);
  }
}

TEST(StubImageEntry, SecureBootIgnoresATreeNamedOnTheCommandLine) {
  Machine m("dtb=other.dtb console=ttyAMA0");
  m.fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, global_variable_attributes, {1});
  m.fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, global_variable_attributes, {0});
  ASSERT_TRUE(m.run()) << m.console();
  EXPECT_EQ(occurrences(m.console(), "EFI stub: ERROR: Ignoring DTB from command line.\r\n"), 1u)
      << m.console();
  EXPECT_EQ(occurrences(m.console(), from_table), 1u);
  EXPECT_EQ(m.fw.count(Service::OpenVolume), 0u) << "no file is loaded";
}

// What the sequence says about the Secure Boot state it reads: an error when
// the state cannot be told, information when it is enforced, nothing when it
// is off; "quiet" keeps the information back but not the error.
TEST(StubImageEntry, SecureBootStateMessages) {
  const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
  const std::string undetermined =
      "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
  enum class Variables { none, enforced, unreadable };
  struct Case {
    const char* name;
    Variables variables;
    const char* options;
    const std::string* message;  // null: neither message
  };
  const Case cases[] = {
      {"off", Variables::none, "console=ttyAMA0", nullptr},
      {"enforced", Variables::enforced, "console=ttyAMA0", &enabled},
      {"enforced, quiet", Variables::enforced, "quiet console=ttyAMA0", nullptr},
      {"unreadable", Variables::unreadable, "console=ttyAMA0", &undetermined},
      {"unreadable, quiet", Variables::unreadable, "quiet console=ttyAMA0", &undetermined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.options);
    if (c.variables != Variables::none) {
      m.fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, global_variable_attributes, {1});
      m.fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, global_variable_attributes, {0});
    }
    if (c.variables == Variables::unreadable)
      m.fw.fail_call(Service::GetVariable, 1, EFI_DEVICE_ERROR);
    ASSERT_TRUE(m.run()) << m.console();
    EXPECT_EQ(occurrences(m.console(), enabled), c.message == &enabled ? 1u : 0u) << m.console();
    EXPECT_EQ(occurrences(m.console(), undetermined), c.message == &undetermined ? 1u : 0u)
        << m.console();
  }
}

TEST(StubImageEntry, NoInitrdSkipsTheInitrdStep) {
  for (const char* options : {"console=ttyAMA0", "noinitrd console=ttyAMA0"}) {
    SCOPED_TRACE(options);
    Machine m(options);
    ASSERT_TRUE(m.run()) << m.console();
    bool skipped = strstr(options, "noinitrd") != nullptr;
    // The initrd's media path is the only device path the sequence looks up.
    EXPECT_EQ(m.fw.count(Service::LocateDevicePath), skipped ? 0u : 1u);
  }
}

// The initrd is claimed below the window an early kernel reaches: 512 MiB
// from the kernel region's 4 MiB-aligned base. That limit comes from the
// region, so the region must be held before the initrd is fetched.
TEST(StubImageEntry, TheInitrdIsClaimedBelowTheWindowAboveTheKernel) {
  Machine m;
  fake::FakeLoadFile2 initrd(std::vector<u8>(5000, 0x5a));
  m.fw.install_protocol(m.fw.add_handle(&initrd_media_path.vendor.Header),
                        EFI_LOAD_FILE2_PROTOCOL_GUID, &initrd);
  ASSERT_TRUE(m.run()) << m.console();
  // The initrd's claim: the first allocation after the loader's size probe.
  const std::vector<fake::Call>& calls = m.fw.calls();
  auto probe = std::find_if(calls.begin(), calls.end(),
                            [](const fake::Call& c) { return c.service == Service::LoadFile; });
  auto claim = std::find_if(probe, calls.end(),
                            [](const fake::Call& c) { return c.service == Service::AllocatePages; });
  ASSERT_NE(claim, calls.end()) << "no pages claimed for the initrd";
  EXPECT_EQ(claim->args[0], u64{AllocateMaxAddress});
  const u32 kernel = m.catcher.entered->kernel_address;
  const u32 window_end = (kernel & ~0x3fffffu) + 0x20000000u;
  EXPECT_EQ(claim->args[4], u64{window_end - 1})
      << std::hex << "the highest address handed over, for the kernel at 0x" << kernel;
}

// The runtime properties: a table without SetVirtualAddressMap turns the
// virtual map off; the properties table's bit 0 asks for identity.
TEST(StubImageEntry, RuntimePropertiesTables) {
  struct Case {
    const char* name;
    bool rt_table;
    u32 supported;
    bool properties_table;
    u64 protection;
    u8 virtual_map_off;
    u8 identity;
  };
  const Case cases[] = {
      {"no tables", false, 0, false, 0, 0, 0},
      {"virtual map supported", true, 0x80, false, 0, 0, 0},
      {"virtual map not supported", true, 0x7f, false, 0, 1, 0},
      {"identity asked", false, 0, true, 1, 0, 1},
      {"identity not asked", false, 0, true, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    EFI_RT_PROPERTIES_TABLE rt{1, sizeof(EFI_RT_PROPERTIES_TABLE), c.supported};
    EFI_PROPERTIES_TABLE properties{0x10000, sizeof(EFI_PROPERTIES_TABLE), c.protection};
    if (c.rt_table) m.fw.add_config_table(EFI_RT_PROPERTIES_TABLE_GUID, &rt);
    if (c.properties_table) m.fw.add_config_table(EFI_PROPERTIES_TABLE_GUID, &properties);
    ASSERT_TRUE(m.run()) << m.console();
    EXPECT_EQ(virtual_map_disabled, c.virtual_map_off);
    EXPECT_EQ(runtime_identity_map, c.identity);
    EXPECT_EQ(m.fw.count(Service::SetVirtualAddressMap), c.virtual_map_off ? 0u : 1u);
    EXPECT_EQ(runtime_va_start, runtime_va_start_initial) << "never randomised";
  }
}

// A failed reservation list costs only the list.
TEST(StubImageEntry, AReservationListThatCannotBeMadeIsReportedAndSkipped) {
  struct Case {
    Service service;
    const char* message;
  };
  for (const Case& c :
       {Case{Service::AllocatePool, "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"},
        Case{Service::InstallConfigurationTable,
             "EFI stub: ERROR: Failed to install memreserve config table!\r\n"}}) {
    SCOPED_TRACE(fake::service_name(c.service));
    Machine m;
    // Fail the call that concerns the list: a 16-byte LoaderData pool after
    // the options (the snapshot's comes before), or the installation under
    // its GUID.
    m.fw.before(c.service, [&m, &c] {
      const fake::Call& call = m.fw.calls().back();
      bool ours = c.service == Service::AllocatePool
                      ? call.args[0] == EfiLoaderData && call.args[1] == 16 &&
                            m.console().find(booting) != std::string::npos
                      : *reinterpret_cast<const EFI_GUID*>(call.args[0]) == reservation_list_guid;
      if (ours) m.fw.fail_call(c.service, m.fw.count(c.service), EFI_OUT_OF_RESOURCES);
    });
    ASSERT_TRUE(m.run()) << m.console();
    EXPECT_EQ(occurrences(m.console(), c.message), 1u) << m.console();
    EXPECT_EQ(m.fw.config_table(reservation_list_guid), nullptr);
  }
}

}  // namespace

// Graphics is optional: a GOP gets a frame-buffer table that stays for the
// kernel, a later failure withdraws it (the first unwinding level), and
// without a GOP nothing is installed or said.
TEST(StubImageEntry, FramebufferTableFollowsTheGraphicsOutput) {
  struct Case {
    const char* name;
    bool gop;
    u32 ram_for_kernel;
    bool boots;
    bool table_left;
  };
  const Case cases[] = {
      {"gop, boot", true, kernel_ram_bytes, true, true},
      {"gop, kernel region fails", true, 0x1000000, false, false},
      {"no gop", false, kernel_ram_bytes, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m("console=ttyAMA0", true, c.ram_for_kernel);
    fake::FakeGop gop({fake::gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0);
    if (c.gop) m.fw.install_protocol(m.fw.add_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
    EXPECT_EQ(m.run(), c.boots) << m.console();
    auto* record =
        static_cast<const FramebufferRecord*>(m.fw.config_table(framebuffer_table_guid));
    EXPECT_EQ(record != nullptr, c.table_left);
    if (record != nullptr) {
      EXPECT_EQ(record->width_pixels, 800);
      EXPECT_EQ(record->height_pixels, 600);
    }
    if (!c.gop) {
      EXPECT_EQ(m.fw.count(Service::LocateHandle), 1u) << "only the probe for a GOP";
      EXPECT_EQ(m.console().find("ERROR"), std::string::npos) << m.console();
      EXPECT_EQ(m.console().find("WARNING"), std::string::npos) << m.console();
    }
  }
}
