// The stub's initialised globals. They live in the image's writable data
// right behind the offset table, in this order and with these values in the
// file; the stub reaches them relative to the program counter, before any
// fix-up. All of them are defined in stub_globals.cpp.
#pragma once
#include "include/types.hpp"
#include "uefi/handoff/cpu_snapshot_record.hpp"
#include "uefi/firmware/efi_tables.hpp"
#include "uefi/options/graphics_request.hpp"

namespace stub {

// Hidden: the stub reaches them PC-relative, never through a GOT slot.
#pragma GCC visibility push(hidden)
extern "C" {
extern u64 runtime_va_start;             // first virtual address for runtime regions
extern EFI_SYSTEM_TABLE* system_table;   // saved at entry; the only way to the firmware
extern u8 runtime_identity_map;          // runtime regions keep virtual = physical
extern GraphicsRequest graphics_request;
extern EFI_GUID cpu_snapshot_table_guid;
extern EFI_GUID framebuffer_table_guid;
extern CpuSnapshotRecord* cpu_snapshot;
extern s32 log_threshold;                // messages print when their level is below it
// Option flags, each 0 or 1.
extern u8 kaslr_disabled;
extern u8 sp_attribute_ignored;
extern u8 initrd_disabled;
extern u8 chunked_reads_disabled;
extern u8 virtual_map_disabled;
extern u8 pci_quiesce_enabled;
}
#pragma GCC visibility pop

// Values stored in the image for the globals that do not start at zero.
inline constexpr u64 runtime_va_start_initial = 0x20000000;
inline constexpr s32 log_threshold_initial = 7;
inline constexpr u8 kaslr_disabled_initial = 1;

#if !defined(TAVIK_IMAGE)
// The globals as the image stores them (test and fuzz builds).
void load_image_globals();
#endif

}  // namespace stub
