#include "uefi/handoff/cpu_snapshot.hpp"

#include "include/arch/registers.hpp"
#include "uefi/handoff/cpu_registers.hpp"
#include "uefi/firmware/system_table.hpp"
#include "uefi/handoff/cpu_snapshot_record.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {
namespace {

struct ControlState {
  arch::Cpsr cpsr;
  arch::SystemControl control;  // HSCTLR in HYP mode, else SCTLR
};

ControlState read_control_state() {
  const arch::Cpsr cpsr{read_cpsr()};
  return {cpsr, {cpsr.in_hyp() ? read_hsctlr() : read_sctlr()}};
}

}  // namespace

EFI_STATUS snapshot_cpu_and_check_lpae() {
  const ControlState entry = read_control_state();
  stub_log(LOG_INFO "Entering in %s mode with MMU %sabled\n", entry.cpsr.in_hyp() ? "HYP" : "SVC",
           entry.control.mmu_enabled() ? "en" : "dis");

  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_STATUS status = boot->AllocatePool(EfiLoaderData, sizeof(CpuSnapshotRecord),
                                         reinterpret_cast<void**>(&cpu_snapshot));
  if (efi_error(status)) {
    stub_log(LOG_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  // The exit fields stay as allocated until the exit snapshot writes them.
  cpu_snapshot->entry_cpsr = entry.cpsr.value;
  cpu_snapshot->entry_sctlr = entry.control.value;

  status = boot->InstallConfigurationTable(&cpu_snapshot_table_guid, cpu_snapshot);
  if (efi_error(status)) {
    stub_log(LOG_ERROR "ERROR: install_configuration_table() failed\n");
    (void)boot->FreePool(cpu_snapshot);
    return status;
  }

  if (arch::IdMmfr0{read_id_mmfr0()}.has_lpae()) return EFI_SUCCESS;

  stub_log(LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
  (void)boot->InstallConfigurationTable(&cpu_snapshot_table_guid, nullptr);
  (void)boot->FreePool(cpu_snapshot);
  return EFI_UNSUPPORTED;
}

void snapshot_cpu_at_exit() {
  const ControlState exit = read_control_state();
  cpu_snapshot->exit_cpsr = exit.cpsr.value;
  cpu_snapshot->exit_sctlr = exit.control.value;
}

}  // namespace stub
