// Where the runtime services go in the kernel's virtual map: the values the
// stub settles before the exit from the boot services. Defined with the other
// globals in uefi/stub_globals.cpp (image order).
#pragma once
#include "include/types.hpp"

namespace stub {

// Hidden: the stub reaches them PC-relative, never through a GOT slot.
#pragma GCC visibility push(hidden)
extern "C" {
extern u64 runtime_va_start;     // first virtual address for runtime regions
extern u8 runtime_identity_map;  // runtime regions keep virtual = physical
}
#pragma GCC visibility pop

// The value the image stores (512 MiB).
inline constexpr u64 runtime_va_start_initial = 0x20000000;

}  // namespace stub
