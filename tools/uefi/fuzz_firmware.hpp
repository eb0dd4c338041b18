// The least firmware the stub's fuzz targets need: pool memory of exactly
// the size asked for (so AddressSanitizer sees any access beyond it) and a
// console that checks every piece the stub writes. Host only; the unit tests
// use the full fake firmware of tests/unit/uefi.
#pragma once
#include <stddef.h>

#include "uefi/firmware/efi_protocols.hpp"

namespace fuzz {

// Points `system_table` at a fresh firmware and puts the stub's globals back
// to their stored values. Call at the start of every input.
void reset_firmware();

// Pool blocks allocated and not freed since the last reset.
size_t live_pool_blocks();

// Aborts (so that libFuzzer reports the input) with a message.
[[noreturn]] void fail(const char* what);

}  // namespace fuzz
