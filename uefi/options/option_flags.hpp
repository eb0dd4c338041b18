// The option flags that the command-line scan sets and later steps read,
// each 0 or 1. Defined with the other globals in uefi/stub_globals.cpp
// (image order).
#pragma once
#include "include/types.hpp"

namespace stub {

// Hidden: the stub reaches them PC-relative, never through a GOT slot.
#pragma GCC visibility push(hidden)
extern "C" {
extern u8 kaslr_disabled;
extern u8 sp_attribute_ignored;
extern u8 initrd_disabled;
extern u8 chunked_reads_disabled;
extern u8 virtual_map_disabled;
extern u8 pci_quiesce_enabled;
}
#pragma GCC visibility pop

// The value the image stores; every other flag starts at 0.
inline constexpr u8 kaslr_disabled_initial = 1;

}  // namespace stub
