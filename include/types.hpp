// Fixed-width integer names used across the image. Freestanding: only the
// compiler's own <stdint.h>/<stddef.h> are used.
#pragma once
#include <stddef.h>
#include <stdint.h>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s32 = int32_t;
using s64 = int64_t;
