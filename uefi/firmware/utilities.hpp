// Two small firmware services shared by several steps of the stub: the
// lookup of a configuration table by its GUID and a key wait with a time-out.
// Both reach the firmware through `system_table` and need the boot services.
#pragma once
#include "uefi/firmware/efi_protocols.hpp"

namespace stub {

// The VendorTable of the first configuration-table entry whose GUID equals
// `guid` (16 raw bytes), or null when no entry does. The array is read
// afresh at every call, so tables the stub installed itself are found too.
[[nodiscard]] void* find_config_table(EFI_GUID guid);

// Waits for a key stroke on ConIn for at most `microseconds`. EFI_SUCCESS:
// the key is in *key; EFI_TIMEOUT: the time ran out first; EFI_UNSUPPORTED:
// the system table has no ConIn; otherwise the failing firmware status. The
// timer event it creates is closed again on every path; nothing is printed.
[[nodiscard]] EFI_STATUS pause_for_key(u32 microseconds, EFI_INPUT_KEY* key);

}  // namespace stub
