// The decompression driver, called once by the boot entry.
#pragma once
#include "include/types.hpp"

// Unpacks the carried kernel to output with the boot heap [heap_start,
// heap_end); returns only when the whole image is in place.
extern "C" void run_decompression(u8* output, u8* heap_start, u8* heap_end, u32 machine_number);
