#include "uefi/firmware/secure_boot.hpp"

#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/system_table.hpp"

namespace stub {
namespace {

constexpr CHAR16 secure_boot_name[] = u"SecureBoot";
constexpr CHAR16 setup_mode_name[] = u"SetupMode";
constexpr CHAR16 mok_state_name[] = u"MokSBStateRT";

constexpr u8 setup_mode_active = 1;
constexpr u8 mok_validation_off = 1;

// Every variable is read as exactly one byte: a longer one is refused by the
// firmware with EFI_BUFFER_TOO_SMALL, which counts as a failed read.
EFI_STATUS read_byte(const CHAR16* name, const EFI_GUID& guid, u32* attributes, u8* value) {
  UINTN size = 1;
  return runtime_services()->GetVariable(name, &guid, attributes, &size, value);
}

}  // namespace

SecureBootState read_secure_boot_state() {
  // Preset to "on": a read that succeeds without writing the byte must not
  // turn into "disabled".
  u8 secure_boot = 1;
  EFI_STATUS status = read_byte(secure_boot_name, EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (efi_error(status)) return secure_boot_undetermined;

  // An unreadable SetupMode counts as user mode.
  u8 setup_mode = 0;
  (void)read_byte(setup_mode_name, EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);

  if (secure_boot == 0) return secure_boot_disabled;
  if (setup_mode == setup_mode_active) return secure_boot_disabled;

  // A loader that turns its own validation off says so in a volatile
  // variable; a non-volatile one may be left over or planted, so it is not
  // believed.
  u32 attributes = 0;
  u8 mok_state = 0;
  status = read_byte(mok_state_name, mok_vendor_guid, &attributes, &mok_state);
  if (!efi_error(status) && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 &&
      mok_state == mok_validation_off)
    return secure_boot_disabled;

  return secure_boot_enabled;
}

}  // namespace stub
