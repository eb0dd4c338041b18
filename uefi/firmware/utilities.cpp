#include "uefi/firmware/utilities.hpp"

#include "uefi/firmware/system_table.hpp"
#include "support/string_routines.hpp"

namespace stub {

void* find_config_table(EFI_GUID guid) {
  const UINTN entries = system_table->NumberOfTableEntries;
  const EFI_CONFIGURATION_TABLE* table = system_table->ConfigurationTable;
  for (UINTN i = 0; i < entries; ++i) {
    if (memcmp(&table[i].VendorGuid, &guid, sizeof(EFI_GUID)) == 0) return table[i].VendorTable;
  }
  return nullptr;
}

namespace {
// The firmware's timer counts in units of 100 ns.
constexpr u64 timer_units_per_microsecond = 10;
constexpr UINTN key_event_slot = 0;
}  // namespace

EFI_STATUS pause_for_key(u32 microseconds, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = system_table->ConIn;
  if (!con_in) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* boot = boot_services();

  EFI_EVENT events[2];
  events[key_event_slot] = con_in->WaitForKey;
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (efi_error(status)) return status;

  status = boot->SetTimer(timer, TimerRelative, u64{microseconds} * timer_units_per_microsecond);
  if (efi_error(status)) {
    (void)boot->CloseEvent(timer);
    return status;
  }

  events[1] = timer;
  UINTN index = 0;
  status = boot->WaitForEvent(2, events, &index);
  if (!efi_error(status)) {
    status = index == key_event_slot ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
  }
  (void)boot->CloseEvent(timer);
  return status;
}

}  // namespace stub
