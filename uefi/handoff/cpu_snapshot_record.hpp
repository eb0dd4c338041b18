// The processor state the stub records for the kernel: mode and control
// register at entry and right before the boot core takes over. Published as a
// configuration table under `cpu_snapshot_table_guid`.
#pragma once
#include "include/types.hpp"
#include "uefi/firmware/efi_types.hpp"

namespace stub {

struct CpuSnapshotRecord {
  u32 entry_cpsr;
  u32 entry_sctlr;  // HSCTLR when entered in HYP mode
  u32 exit_cpsr;
  u32 exit_sctlr;   // HSCTLR when leaving in HYP mode
};
static_assert(sizeof(CpuSnapshotRecord) == 16);
static_assert(offsetof(CpuSnapshotRecord, exit_cpsr) == 8);

// Defined with the other globals in uefi/stub_globals.cpp (image order);
// hidden, so that the stub reaches them PC-relative. The GUID is writable
// data because the stub hands its address to the firmware.
#pragma GCC visibility push(hidden)
extern "C" {
extern EFI_GUID cpu_snapshot_table_guid;
extern CpuSnapshotRecord* cpu_snapshot;  // the pool record once installed
}
#pragma GCC visibility pop

}  // namespace stub
