// Words the image carries outside the stub, for tests to set.
#pragma once
#include "include/types.hpp"

namespace fake {

// The carried kernel's unpacked length.
inline constexpr u32 carried_kernel_length = 21578468;

// What the image's unpacked_size_word holds, low byte first.
void set_unpacked_kernel_size(u32 length);

}  // namespace fake
