// Leaving the boot services: the final map, the callback, the one retry on a
// stale map key, and the PCI bus-master quiescing before it all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/fake/fake_protocols.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/memory/boot_services_exit.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

using namespace stub;
using fake::descriptor;
using fake::FakeFirmware;
using fake::FakePciIo;
using fake::Service;

// The request's variables, as a caller keeps them on its stack.
struct Request {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_size = 0, descriptor_size = 0, map_key = 0, allocated_size = 0;
  u32 descriptor_version = 0;
  stub::MemoryMapRequest request{&map, &map_size, &descriptor_size, &descriptor_version, &map_key,
                                 &allocated_size};
};

// A callback that records what it saw and answers from a script.
struct Callback {
  struct Seen {
    EFI_MEMORY_DESCRIPTOR* map;
    UINTN map_size;
    UINTN map_key;
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  };
  std::vector<EFI_STATUS> answers;  // per run; missing ones succeed
  std::vector<Seen> runs;
  const stub::MemoryMapRequest* expected_request = nullptr;

  static EFI_STATUS run(const stub::MemoryMapRequest* request, void* context) {
    auto* self = static_cast<Callback*>(context);
    EXPECT_EQ(request, self->expected_request) << "the callback gets the caller's request";
    const FakeFirmware& fw = FakeFirmware::active();
    size_t calls_before = fw.calls().size();
    Seen seen{*request->memory_map, *request->memory_map_size, *request->map_key, {}};
    for (UINTN offset = 0; offset + *request->descriptor_size <= *request->memory_map_size;
         offset += *request->descriptor_size) {
      EFI_MEMORY_DESCRIPTOR d;
      memcpy(&d, reinterpret_cast<u8*>(*request->memory_map) + offset, sizeof(d));
      seen.descriptors.push_back(d);
    }
    self->runs.push_back(seen);
    EXPECT_EQ(fw.calls().size(), calls_before);
    size_t index = self->runs.size() - 1;
    return index < self->answers.size() ? self->answers[index] : EFI_SUCCESS;
  }
};

struct ExitFirmware {
  FakeFirmware fw;
  Request r;
  Callback callback;
  ExitFirmware() {
    fw.set_memory_map({descriptor(EfiConventionalMemory, 0x40000000, 0x1000),
                       descriptor(EfiRuntimeServicesData, 0x4f000000, 16, EFI_MEMORY_RUNTIME)});
    callback.expected_request = &r.request;
  }
  EFI_STATUS exit() {
    return stub::exit_boot_services_with_map(fw.image_handle(), &r.request, &callback,
                                             &Callback::run);
  }
  bool map_in_pool() const {
    for (const fake::PoolBlock& b : fw.pool())
      if (b.address == r.map) return true;
    return false;
  }
};

TEST(ExitBootServicesWithMap, FetchesTheFinalMapRunsTheCallbackAndExits) {
  ExitFirmware f;
  EXPECT_EQ(f.exit(), EFI_SUCCESS);
  EXPECT_TRUE(f.fw.boot_services_exited());
  ASSERT_EQ(f.callback.runs.size(), 1u);
  EXPECT_EQ(f.callback.runs[0].map, f.r.map);
  ASSERT_EQ(f.callback.runs[0].descriptors.size(), 2u);
  EXPECT_EQ(f.callback.runs[0].descriptors[1].PhysicalStart, 0x4f000000u);
  auto exits = f.fw.calls_to(Service::ExitBootServices);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].args[1], f.callback.runs[0].map_key);
  // The final map stays for the kernel.
  EXPECT_TRUE(f.map_in_pool());
  EXPECT_EQ(f.fw.pool().size(), 1u);
  EXPECT_EQ(f.fw.count(Service::LocateHandle), 0u);
  EXPECT_EQ(f.fw.console_utf8(), "");
}

// A stale key costs one direct refetch into the buffer already held, at its
// full size, and a second callback run that sees the new map and key.
TEST(ExitBootServicesWithMap, StaleKeyOnceIsRetriedIntoTheSameBuffer) {
  ExitFirmware f;
  f.fw.stale_map_key_once();
  // The firmware's map changes between the two fetches.
  f.fw.before(Service::ExitBootServices, [&] {
    if (f.fw.count(Service::ExitBootServices) == 1)
      f.fw.set_memory_map({descriptor(EfiConventionalMemory, 0x40000000, 0x1000),
                           descriptor(EfiRuntimeServicesCode, 0x4e000000, 4, EFI_MEMORY_RUNTIME),
                           descriptor(EfiRuntimeServicesData, 0x4f000000, 16, EFI_MEMORY_RUNTIME)});
  });
  EXPECT_EQ(f.exit(), EFI_SUCCESS);
  EXPECT_TRUE(f.fw.boot_services_exited());

  EXPECT_EQ(f.fw.count(Service::AllocatePool), 1u);
  EXPECT_EQ(f.fw.count(Service::FreePool), 0u);
  auto fetches = f.fw.calls_to(Service::GetMemoryMap);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[1].args[1], f.r.allocated_size) << "size offered on the retry";
  EXPECT_EQ(fetches[1].args[2], reinterpret_cast<uintptr_t>(f.r.map)) << "same buffer";
  EXPECT_EQ(fetches[1].args[3], reinterpret_cast<uintptr_t>(&f.r.map_key));
  EXPECT_EQ(fetches[1].args[4], reinterpret_cast<uintptr_t>(&f.r.descriptor_size));
  EXPECT_EQ(fetches[1].args[5], reinterpret_cast<uintptr_t>(&f.r.descriptor_version));

  ASSERT_EQ(f.callback.runs.size(), 2u);
  EXPECT_EQ(f.callback.runs[1].map, f.callback.runs[0].map);
  EXPECT_EQ(f.callback.runs[1].descriptors.size(), 3u);
  EXPECT_EQ(f.r.map_size, 3 * 40u);
  auto exits = f.fw.calls_to(Service::ExitBootServices);
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_NE(exits[1].args[1], exits[0].args[1]);
  EXPECT_EQ(exits[1].args[1], f.fw.map_key());
  EXPECT_TRUE(f.map_in_pool());
}

// Every way the exit can fail, with what is left in the pool afterwards:
// only a callback failing before the first exit call frees the map, since
// after that call the firmware allows nothing but GetMemoryMap and the exit.
TEST(ExitBootServicesWithMap, Failures) {
  struct Row {
    const char* what;
    void (*script)(FakeFirmware&);
    std::vector<EFI_STATUS> callback_answers;
    EFI_STATUS status;
    size_t exit_calls;
    size_t callback_runs;
    size_t fetches;
    size_t pool_left;
  };
  const Row rows[] = {
      {"final map fetch fails", [](FakeFirmware& fw) { fw.fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
       {}, EFI_OUT_OF_RESOURCES, 0, 0, 0, 0},
      {"callback fails on the first run", [](FakeFirmware&) {}, {EFI_LOAD_ERROR}, EFI_LOAD_ERROR, 0, 1, 1, 0},
      {"exit fails otherwise: no retry", [](FakeFirmware& fw) { fw.fail_call(Service::ExitBootServices, 1, EFI_OUT_OF_RESOURCES); },
       {}, EFI_OUT_OF_RESOURCES, 1, 1, 1, 1},
      {"refetch fails", [](FakeFirmware& fw) {
         fw.stale_map_key_once();
         fw.fail_call(Service::GetMemoryMap, 2, EFI_DEVICE_ERROR);
       }, {}, EFI_DEVICE_ERROR, 1, 1, 2, 1},
      {"callback fails on the retry", [](FakeFirmware& fw) { fw.stale_map_key_once(); },
       {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL}, EFI_BUFFER_TOO_SMALL, 1, 2, 2, 1},
      {"stale key twice: no third try", [](FakeFirmware& fw) { fw.stale_map_key_always(); },
       {}, EFI_INVALID_PARAMETER, 2, 2, 2, 1},
      {"second exit fails otherwise", [](FakeFirmware& fw) {
         fw.stale_map_key_once();
         fw.fail_call(Service::ExitBootServices, 2, EFI_DEVICE_ERROR);
       }, {}, EFI_DEVICE_ERROR, 2, 2, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ExitFirmware f;
    row.script(f.fw);
    f.callback.answers = row.callback_answers;
    EXPECT_EQ(f.exit(), row.status);
    EXPECT_FALSE(f.fw.boot_services_exited());
    EXPECT_EQ(f.fw.count(Service::ExitBootServices), row.exit_calls);
    EXPECT_EQ(f.callback.runs.size(), row.callback_runs);
    EXPECT_EQ(f.fw.count(Service::GetMemoryMap), row.fetches);
    EXPECT_EQ(f.fw.pool().size(), row.pool_left);
    if (row.pool_left) {
      EXPECT_TRUE(f.map_in_pool());
    }
    if (row.exit_calls > 0) {
      // After the first exit call: no allocation, no free.
      EXPECT_EQ(f.fw.count(Service::AllocatePool), 1u);
      EXPECT_EQ(f.fw.count(Service::FreePool), 0u);
    }
    EXPECT_EQ(f.fw.console_utf8(), "");
  }
}

// --- PCI bus-master quiescing

const std::string locate_failed = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::string no_pool = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
const std::string write_failed = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

constexpr u16 network_class = 0x0200;
constexpr u16 bus_master = 0x0004;
constexpr u16 io_and_memory = 0x0003;

// A machine with one device of each kind that matters, in this handle order.
struct PciMachine {
  FakeFirmware fw;
  FakePciIo vga_bus1{1, 0x0300, bus_master | io_and_memory};
  FakePciIo nic_bus1{1, network_class, bus_master | io_and_memory};
  FakePciIo nic_bus0{0, network_class, bus_master};
  FakePciIo bridge_bus0_on{0, 0x0604, bus_master | io_and_memory};
  FakePciIo bridge_bus2_off{2, 0x0604, io_and_memory};
  FakePciIo bridge_bus1_on{1, 0x0604, bus_master};
  std::vector<EFI_HANDLE> handles;
  PciMachine() {
    for (FakePciIo* pci :
         {&vga_bus1, &nic_bus1, &nic_bus0, &bridge_bus0_on, &bridge_bus2_off, &bridge_bus1_on}) {
      handles.push_back(fw.add_handle());
      fw.install_protocol(handles.back(), EFI_PCI_IO_PROTOCOL_GUID, pci);
    }
  }
};

TEST(QuiescePciDma, DisconnectsOffRootDevicesThenStopsBridgeBusMastering) {
  PciMachine m;
  stub::quiesce_pci_dma();
  // Off bus 0 and not VGA: the network controller and the bridges on buses 1 and 2.
  EXPECT_EQ(m.fw.disconnected(),
            (std::vector<EFI_HANDLE>{m.handles[1], m.handles[4], m.handles[5]}));
  for (const fake::Call& c : m.fw.calls_to(Service::DisconnectController)) {
    EXPECT_EQ(c.args[1], 0u);
    EXPECT_EQ(c.args[2], 0u);
  }
  // Bridges only, and only when the bit is set; the other bits stay.
  EXPECT_EQ(m.bridge_bus0_on.config16(0x04), io_and_memory);
  EXPECT_EQ(m.bridge_bus1_on.config16(0x04), 0u);
  EXPECT_EQ(m.bridge_bus2_off.config16(0x04), io_and_memory);
  EXPECT_EQ(m.nic_bus1.config16(0x04), bus_master | io_and_memory);
  EXPECT_EQ(m.vga_bus1.config16(0x04), bus_master | io_and_memory);
  EXPECT_EQ(m.fw.count(Service::PciWrite), 2u);

  // Every disconnection comes before the first write; every access is one
  // 16-bit unit.
  bool written = false;
  for (const fake::Call& c : m.fw.calls()) {
    if (c.service == Service::PciWrite) written = true;
    if (c.service == Service::DisconnectController) {
      EXPECT_FALSE(written);
    }
    if (c.service == Service::PciRead || c.service == Service::PciWrite) {
      EXPECT_EQ(c.args[1], EfiPciIoWidthUint16);
      EXPECT_EQ(c.args[3], 1u);
    }
  }
  auto locates = m.fw.calls_to(Service::LocateHandle);
  ASSERT_EQ(locates.size(), 2u);
  EXPECT_EQ(locates[0].args[0], ByProtocol);
  EXPECT_EQ(locates[0].args[2], 0u);
  EXPECT_EQ(locates[0].args[4], 0u) << "the first call asks for the size";
  EXPECT_EQ(locates[1].args[4], 6 * sizeof(EFI_HANDLE));
  EXPECT_TRUE(m.fw.pool().empty()) << "handle buffer freed";
  auto pools = m.fw.calls_to(Service::AllocatePool);
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].args[0], EfiLoaderData);
  EXPECT_EQ(m.fw.console_utf8(), "");
}

// Failures while gathering the handles end the pass with their message;
// failures for one handle skip that handle; a failed write is reported and
// the pass goes on.
TEST(QuiescePciDma, Failures) {
  struct Row {
    const char* what;
    void (*script)(FakeFirmware&);
    std::string console;
    size_t disconnected;
    size_t writes;
  };
  // Handle order: vga1, nic1, nic0, bridge0(on), bridge2(off), bridge1(on).
  // First pass HandleProtocol calls are 1..6, second pass 7..12.
  const Row rows[] = {
      {"size query fails", [](FakeFirmware& fw) { fw.answer(Service::LocateHandle, {EFI_DEVICE_ERROR}); },
       locate_failed, 0, 0},
      {"size query finds nothing", [](FakeFirmware& fw) { fw.answer(Service::LocateHandle, {EFI_NOT_FOUND}); },
       "", 0, 0},
      {"no pool for the handles", [](FakeFirmware& fw) { fw.answer(Service::AllocatePool, {EFI_OUT_OF_RESOURCES}); },
       no_pool, 0, 0},
      {"the handle list fails", [](FakeFirmware& fw) { fw.fail_call(Service::LocateHandle, 2, EFI_DEVICE_ERROR); },
       locate_failed, 0, 0},
      {"no PCI I/O on the network controller", [](FakeFirmware& fw) { fw.fail_call(Service::HandleProtocol, 2, EFI_UNSUPPORTED); },
       "", 2, 2},
      {"no location for the network controller", [](FakeFirmware& fw) { fw.fail_call(Service::PciGetLocation, 2, EFI_DEVICE_ERROR); },
       "", 2, 2},
      {"no class code for the network controller", [](FakeFirmware& fw) { fw.fail_call(Service::PciRead, 2, EFI_DEVICE_ERROR); },
       "", 2, 2},
      {"no PCI I/O on the first bridge in the second pass", [](FakeFirmware& fw) { fw.fail_call(Service::HandleProtocol, 10, EFI_UNSUPPORTED); },
       "", 3, 1},
      {"the first bridge's write fails", [](FakeFirmware& fw) { fw.fail_call(Service::PciWrite, 1, EFI_DEVICE_ERROR); },
       write_failed, 3, 2},
      {"a failed disconnection changes nothing", [](FakeFirmware& fw) { fw.answer(Service::DisconnectController, {EFI_DEVICE_ERROR}); },
       "", 2, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PciMachine m;
    row.script(m.fw);
    stub::quiesce_pci_dma();
    EXPECT_EQ(m.fw.console_utf8(), row.console);
    EXPECT_EQ(m.fw.disconnected().size(), row.disconnected);
    EXPECT_EQ(m.fw.count(Service::PciWrite), row.writes);
    EXPECT_TRUE(m.fw.pool().empty());
  }
}

TEST(QuiescePciDma, BridgeWriteFailureGoesOnToTheNextBridge) {
  PciMachine m;
  m.fw.fail_call(Service::PciWrite, 1, EFI_DEVICE_ERROR);
  stub::quiesce_pci_dma();
  EXPECT_EQ(m.bridge_bus0_on.config16(0x04), bus_master | io_and_memory);
  EXPECT_EQ(m.bridge_bus1_on.config16(0x04), 0u);
}

// The whole 16-bit class code decides, not its base class alone: only a
// VGA-compatible controller keeps its driver, and only a PCI-to-PCI bridge
// loses its bus mastering.
TEST(QuiescePciDma, ExactClassCodes) {
  struct Row {
    u16 class_code;
    bool disconnected;
    bool bus_master_kept;
  };
  const Row rows[] = {
      {0x0300, false, true},  // VGA-compatible display controller
      {0x0380, true, true},   // other display controller
      {0x0302, true, true},   // 3D controller
      {0x0604, true, false},  // PCI-to-PCI bridge
      {0x0600, true, true},   // host bridge
      {0x0609, true, true},   // semi-transparent PCI-to-PCI bridge
      {0x0406, true, true},   // the bridge's bytes the other way round
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.class_code);
    FakeFirmware fw;
    FakePciIo pci{1, row.class_code, bus_master | io_and_memory};
    EFI_HANDLE handle = fw.add_handle();
    fw.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &pci);
    stub::quiesce_pci_dma();
    EXPECT_EQ(fw.disconnected().size(), row.disconnected ? 1u : 0u);
    EXPECT_EQ(pci.config16(0x04),
              row.bus_master_kept ? bus_master | io_and_memory : io_and_memory);
  }
}

// A PCI I/O handle with a null interface is passed over in both passes.
TEST(QuiescePciDma, NullInterfaceIsSkipped) {
  FakeFirmware fw;
  FakePciIo bridge{1, 0x0604, bus_master};
  fw.install_protocol(fw.add_handle(), EFI_PCI_IO_PROTOCOL_GUID, nullptr);
  EFI_HANDLE bridge_handle = fw.add_handle();
  fw.install_protocol(bridge_handle, EFI_PCI_IO_PROTOCOL_GUID, &bridge);
  stub::quiesce_pci_dma();
  EXPECT_EQ(fw.disconnected(), (std::vector<EFI_HANDLE>{bridge_handle}));
  EXPECT_EQ(bridge.config16(0x04), 0u);
}

// The option decides whether the exit quiesces at all, and quiescing comes
// before the final map fetch.
TEST(ExitBootServicesWithMap, QuiescesPciOnlyWhenAsked) {
  for (u8 enabled : {0, 1}) {
    SCOPED_TRACE(enabled);
    PciMachine m;
    m.fw.set_memory_map({descriptor(EfiConventionalMemory, 0x40000000, 0x1000)});
    pci_quiesce_enabled = enabled;
    Request r;
    EXPECT_EQ(stub::exit_boot_services_with_map(
                  m.fw.image_handle(), &r.request, nullptr,
                  [](const stub::MemoryMapRequest*, void*) -> EFI_STATUS { return EFI_SUCCESS; }),
              EFI_SUCCESS);
    size_t pci_calls = m.fw.count(Service::LocateHandle) + m.fw.count(Service::HandleProtocol) +
                       m.fw.count(Service::PciRead) + m.fw.count(Service::PciWrite) +
                       m.fw.count(Service::PciGetLocation) +
                       m.fw.count(Service::DisconnectController);
    if (!enabled) {
      EXPECT_EQ(pci_calls, 0u);
      continue;
    }
    EXPECT_EQ(m.fw.disconnected().size(), 3u);
    EXPECT_EQ(m.bridge_bus1_on.config16(0x04), 0u);
    size_t last_pci = 0, first_fetch = 0;
    for (size_t i = 0; i < m.fw.calls().size(); ++i) {
      Service s = m.fw.calls()[i].service;
      if (s == Service::PciWrite || s == Service::LocateHandle) last_pci = i;
      if (s == Service::GetMemoryMap && first_fetch == 0) first_fetch = i;
    }
    EXPECT_LT(last_pci, first_fetch);
    // Only the final map is left in the pool.
    EXPECT_EQ(m.fw.pool().size(), 1u);
  }
}

}  // namespace
