/*
 * Stores the arguments of uefi_boot_entry in the live BootEntryCatcher and jumps to its landing,
 * so control never returns to the caller.
 */
#include "tests/unit/uefi/fake/fake_boot_entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "include/boot_registers.hpp"

namespace fake {
namespace {
BootEntryCatcher* live_catcher = nullptr;
}

BootEntryCatcher::BootEntryCatcher() {
  if (live_catcher) ADD_FAILURE() << "a second BootEntryCatcher while one is live";
  live_catcher = this;
}

BootEntryCatcher::~BootEntryCatcher() { live_catcher = nullptr; }

}  // namespace fake

extern "C" void uefi_boot_entry(u32 kernel_address, u32 device_tree, u32 tree_size) {
  fake::BootEntryCatcher* catcher = fake::live_catcher;
  if (catcher == nullptr) {
    ADD_FAILURE() << "uefi_boot_entry entered without a BootEntryCatcher";
    std::abort();
  }
  catcher->entered = fake::BootEntry{kernel_address, device_tree, tree_size};
  // The value 1 makes setjmp return nonzero, so the test does not make the call again.
  longjmp(catcher->landing, 1);
}
