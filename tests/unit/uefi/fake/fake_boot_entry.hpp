// The boot core's UEFI entry, as the unit tests see it: uefi_boot_entry
// (assembly in the image) records its three registers and jumps back to the
// test, which armed the return with BootEntryCatcher.
#pragma once
#include <setjmp.h>

#include <optional>

#include "include/types.hpp"

namespace fake {

struct BootEntry {
  u32 kernel_address;
  u32 device_tree;
  u32 tree_size;
};

// While it lives, uefi_boot_entry stores its arguments in `entered` and
// longjmps to `landing`. Arm it with setjmp(catcher.landing) == 0 around the
// call that should end in the boot core. Without one the call fails the test
// and aborts, as the real entry never returns.
struct BootEntryCatcher {
  BootEntryCatcher();
  ~BootEntryCatcher();
  BootEntryCatcher(const BootEntryCatcher&) = delete;
  BootEntryCatcher& operator=(const BootEntryCatcher&) = delete;
  jmp_buf landing;
  std::optional<BootEntry> entered;
};

}  // namespace fake
