// Whether the firmware enforces Secure Boot, from its variables. Only the
// state "disabled" lets the stub load a device tree named on the command line.
#pragma once
#include "include/types.hpp"

namespace stub {

enum SecureBootState : u32 {
  secure_boot_undetermined = 1,  // SecureBoot could not be read (not merely absent)
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};

// Reads "SecureBoot", "SetupMode" and, when those say enforced, the
// volatile "MokSBStateRT" of an earlier loader. Prints nothing: the main
// sequence says what the state means for the boot.
[[nodiscard]] SecureBootState read_secure_boot_state();

}  // namespace stub
