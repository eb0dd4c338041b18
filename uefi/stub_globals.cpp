// The stub's initialised globals, in image order. This file is built with
// -fno-toplevel-reorder so that the compiler emits them as written; in the
// image they all go to one section that the linker places right after the
// offset table, where the layout checker verifies each offset. The gaps that
// alignment leaves are zero.
#include "uefi/stub_globals.hpp"

#if defined(TAVIK_IMAGE)
#define STUB_GLOBAL __attribute__((section(".data.tavik_stub_globals"), used))
#else
#define STUB_GLOBAL
#endif

namespace stub {

extern "C" {
STUB_GLOBAL u64 runtime_va_start = runtime_va_start_initial;
STUB_GLOBAL EFI_SYSTEM_TABLE* system_table = nullptr;
STUB_GLOBAL u8 runtime_identity_map = 0;
STUB_GLOBAL GraphicsRequest graphics_request = {};
STUB_GLOBAL EFI_GUID cpu_snapshot_table_guid = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
STUB_GLOBAL EFI_GUID framebuffer_table_guid = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
STUB_GLOBAL CpuSnapshotRecord* cpu_snapshot = nullptr;
STUB_GLOBAL s32 log_threshold = log_threshold_initial;
STUB_GLOBAL u8 kaslr_disabled = kaslr_disabled_initial;
STUB_GLOBAL u8 sp_attribute_ignored = 0;
STUB_GLOBAL u8 initrd_disabled = 0;
STUB_GLOBAL u8 chunked_reads_disabled = 0;
STUB_GLOBAL u8 virtual_map_disabled = 0;
STUB_GLOBAL u8 pci_quiesce_enabled = 0;
}

#if !defined(TAVIK_IMAGE)
// Test and fuzz builds run many "loads" in one process: put every global back
// to the value the image stores.
void load_image_globals() {
  runtime_va_start = runtime_va_start_initial;
  system_table = nullptr;
  runtime_identity_map = 0;
  graphics_request = {};
  cpu_snapshot = nullptr;
  log_threshold = log_threshold_initial;
  kaslr_disabled = kaslr_disabled_initial;
  sp_attribute_ignored = 0;
  initrd_disabled = 0;
  chunked_reads_disabled = 0;
  virtual_map_disabled = 0;
  pci_quiesce_enabled = 0;
}
#endif

}  // namespace stub
