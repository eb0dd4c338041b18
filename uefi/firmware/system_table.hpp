// The stub's one way to the firmware: the system table saved at entry, and
// the seam through which every boot or runtime service is called. The global
// is defined with the others in uefi/stub_globals.cpp (image order).
#pragma once
#include "uefi/firmware/efi_tables.hpp"

namespace stub {

// Hidden: the stub reaches it PC-relative, never through a GOT slot.
#pragma GCC visibility push(hidden)
extern "C" {
extern EFI_SYSTEM_TABLE* system_table;  // saved at entry
}
#pragma GCC visibility pop

// Only while the boot services run: after their exit the table's pointer
// leads nowhere the stub may call.
inline EFI_BOOT_SERVICES* boot_services() { return system_table->BootServices; }

// Before and after the exit from the boot services.
inline EFI_RUNTIME_SERVICES* runtime_services() { return system_table->RuntimeServices; }

}  // namespace stub
