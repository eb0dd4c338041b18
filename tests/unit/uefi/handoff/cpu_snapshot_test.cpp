// The processor snapshot at entry and exit, its table, and the LPAE check.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/uefi/fake/fake_cpu.hpp"
#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/fake/fake_tables.hpp"
#include "uefi/handoff/cpu_snapshot.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

using fake::FakeCpu;
using fake::FakeFirmware;
using fake::Service;

constexpr u32 svc_mode = 0x600001d3;
constexpr u32 hyp_mode = 0x600001da;
constexpr u32 sctlr_mmu_on = 0x00c5187d;
constexpr u32 sctlr_mmu_off = 0x00c50878;
constexpr u32 hsctlr_mmu_on = 0x30c5187d;
constexpr u32 hsctlr_mmu_off = 0x30c50838;
const std::string no_lpae = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";

u64 arg(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The message names the mode and the MMU bit of the control register in
// force; the record keeps that register, whichever it is.
TEST(SnapshotCpuAndCheckLpae, EntryStateAndTable) {
  struct Row {
    const char* label;
    u32 cpsr;
    u32 sctlr;
    u32 hsctlr;
    const char* message;
    u32 entry_sctlr;
  };
  const Row rows[] = {
      {"HYP, MMU on", hyp_mode, sctlr_mmu_off, hsctlr_mmu_on, "HYP mode with MMU enabled", hsctlr_mmu_on},
      {"HYP, MMU off", hyp_mode, sctlr_mmu_on, hsctlr_mmu_off, "HYP mode with MMU disabled", hsctlr_mmu_off},
      {"SVC, MMU off", svc_mode, sctlr_mmu_off, hsctlr_mmu_on, "SVC mode with MMU disabled", sctlr_mmu_off},
      {"SVC, MMU on", svc_mode, sctlr_mmu_on, hsctlr_mmu_off, "SVC mode with MMU enabled", sctlr_mmu_on},
      {"System mode", 0x600001df, sctlr_mmu_on, hsctlr_mmu_off, "SVC mode with MMU enabled", sctlr_mmu_on},
      {"Monitor mode", 0x600001d6, sctlr_mmu_off, hsctlr_mmu_on, "SVC mode with MMU disabled", sctlr_mmu_off},
  };
  for (const Row& r : rows) {
    FakeFirmware fw;
    FakeCpu cpu;
    cpu.cpsr = r.cpsr;
    cpu.sctlr = r.sctlr;
    cpu.hsctlr = r.hsctlr;
    fw.restrict_to({Service::AllocatePool, Service::InstallConfigurationTable, Service::OutputString});
    ASSERT_EQ(stub::snapshot_cpu_and_check_lpae(), EFI_SUCCESS) << r.label;
    EXPECT_EQ(fw.console_utf8(), std::string("EFI stub: Entering in ") + r.message + "\r\n") << r.label;
    ASSERT_NE(cpu_snapshot, nullptr);
    const fake::PoolBlock* block = fake::pool_block(fw, cpu_snapshot);
    ASSERT_NE(block, nullptr) << r.label;
    EXPECT_EQ(block->size, 16u);
    EXPECT_EQ(block->type, EfiLoaderData);
    EXPECT_EQ(cpu_snapshot->entry_cpsr, r.cpsr) << r.label;
    EXPECT_EQ(cpu_snapshot->entry_sctlr, r.entry_sctlr) << r.label;
    EXPECT_EQ(fw.config_table(cpu_snapshot_table_guid), cpu_snapshot) << r.label;
    EXPECT_EQ(fw.config_table_count(), 1u);
    // The firmware gets the address of the GUID in the image's data.
    EXPECT_EQ(fw.calls_to(Service::InstallConfigurationTable)[0].args[0], arg(&cpu_snapshot_table_guid));
  }
}

// VMSA 5 to 7 have LPAE; 4 and below and 8 and above do not. A refused
// processor sees the install, then the removal, and the record freed.
TEST(SnapshotCpuAndCheckLpae, VmsaField) {
  for (u32 vmsa = 0; vmsa < 16; ++vmsa) {
    FakeFirmware fw;
    FakeCpu cpu;
    cpu.id_mmfr0 = 0x10201100 | vmsa;
    fw.clear_console();
    const bool lpae = vmsa >= 5 && vmsa <= 7;
    EXPECT_EQ(stub::snapshot_cpu_and_check_lpae(), lpae ? EFI_SUCCESS : EFI_UNSUPPORTED) << vmsa;
    std::vector<fake::Call> installs = fw.calls_to(Service::InstallConfigurationTable);
    if (lpae) {
      EXPECT_EQ(installs.size(), 1u) << vmsa;
      EXPECT_EQ(fw.pool().size(), 1u) << vmsa;
      EXPECT_EQ(fw.console_utf8().find("ERROR"), std::string::npos) << vmsa;
      continue;
    }
    ASSERT_EQ(installs.size(), 2u) << vmsa;
    EXPECT_NE(installs[0].args[1], 0u);
    EXPECT_EQ(installs[1].args[0], arg(&cpu_snapshot_table_guid));
    EXPECT_EQ(installs[1].args[1], 0u) << "removal";
    EXPECT_EQ(fw.config_table(cpu_snapshot_table_guid), nullptr) << vmsa;
    EXPECT_EQ(fw.config_table_count(), 0u) << vmsa;
    EXPECT_TRUE(fw.pool().empty()) << vmsa;
    const std::string console = fw.console_utf8();
    ASSERT_GE(console.size(), no_lpae.size());
    EXPECT_EQ(console.substr(console.size() - no_lpae.size()), no_lpae) << vmsa;
  }
}

// The information line comes first; each failure says which step failed
// and undoes what the step before it did.
TEST(SnapshotCpuAndCheckLpae, FirmwareFailures) {
  const std::string entering = "EFI stub: Entering in SVC mode with MMU enabled\r\n";
  {
    FakeFirmware fw;
    fw.fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(stub::snapshot_cpu_and_check_lpae(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_utf8(), entering + "EFI stub: ERROR: allocate_pool() failed\r\n");
    EXPECT_EQ(fw.count(Service::InstallConfigurationTable), 0u);
    EXPECT_TRUE(fw.pool().empty());
  }
  {
    FakeFirmware fw;
    fw.fail_call(Service::InstallConfigurationTable, 1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(stub::snapshot_cpu_and_check_lpae(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.console_utf8(), entering + "EFI stub: ERROR: install_configuration_table() failed\r\n");
    EXPECT_EQ(fw.count(Service::FreePool), 1u);
    EXPECT_TRUE(fw.pool().empty());
    EXPECT_EQ(fw.config_table_count(), 0u);
  }
  {
    // The removal's own status does not change the answer.
    FakeFirmware fw;
    FakeCpu cpu;
    cpu.id_mmfr0 = 0x4;
    fw.fail_call(Service::InstallConfigurationTable, 2, EFI_NOT_FOUND);
    EXPECT_EQ(stub::snapshot_cpu_and_check_lpae(), EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.pool().empty());
  }
}

// The exit snapshot takes the mode at the very end and the control register
// that goes with it; it calls no firmware service.
TEST(SnapshotCpuAtExit, ExitFields) {
  struct Row {
    const char* label;
    u32 entry_cpsr, exit_cpsr;
    u32 exit_sctlr;
  };
  const Row rows[] = {
      {"HYP to the end", hyp_mode, hyp_mode | 0xc0, hsctlr_mmu_off},
      {"SVC to the end", svc_mode, svc_mode & ~0xc0u, sctlr_mmu_off},
      {"HYP left for SVC", hyp_mode, svc_mode, sctlr_mmu_off},
  };
  for (const Row& r : rows) {
    FakeFirmware fw;
    FakeCpu cpu;
    cpu.cpsr = r.entry_cpsr;
    cpu.sctlr = sctlr_mmu_on;
    cpu.hsctlr = hsctlr_mmu_on;
    ASSERT_EQ(stub::snapshot_cpu_and_check_lpae(), EFI_SUCCESS);
    const u32 entry_sctlr = cpu_snapshot->entry_sctlr;
    cpu.cpsr = r.exit_cpsr;
    cpu.sctlr = sctlr_mmu_off;
    cpu.hsctlr = hsctlr_mmu_off;
    const size_t calls = fw.calls().size();
    fw.restrict_to({});
    stub::snapshot_cpu_at_exit();
    EXPECT_EQ(fw.calls().size(), calls) << r.label;
    EXPECT_EQ(cpu_snapshot->entry_cpsr, r.entry_cpsr) << r.label;
    EXPECT_EQ(cpu_snapshot->entry_sctlr, entry_sctlr) << r.label;
    EXPECT_EQ(cpu_snapshot->exit_cpsr, r.exit_cpsr) << r.label;
    EXPECT_EQ(cpu_snapshot->exit_sctlr, r.exit_sctlr) << r.label;
  }
}

}  // namespace
