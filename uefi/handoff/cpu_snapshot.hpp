// The processor state at the stub's entry and right before the boot core
// takes over, published for the kernel as a configuration table; and the
// refusal of processors without the large physical address extension.
#pragma once
#include "uefi/firmware/efi_types.hpp"

namespace stub {

// Records CPSR and the control register in force (HSCTLR in HYP mode, else
// SCTLR) in a new pool record, installs it under `cpu_snapshot_table_guid`
// and checks for LPAE. EFI_UNSUPPORTED for a processor without it, with the
// table removed and the record freed again.
[[nodiscard]] EFI_STATUS snapshot_cpu_and_check_lpae();

// Fills the record's exit fields. No firmware call: valid after the boot
// services are gone; needs a record from a successful first snapshot.
void snapshot_cpu_at_exit();

}  // namespace stub
