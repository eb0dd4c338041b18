// The stub's formatted-print engine: the standard buffer/size/format
// interface over a subset of the conversions (integers of 8 to 64 bits, byte
// strings and characters, UTF-16 strings and characters under "l"), with no
// division anywhere: the image has no 64-bit division routine.
#pragma once
#include <stdarg.h>

#include "include/types.hpp"

namespace stub {

// Formats into buffer[0..size) and returns the length of the whole output,
// stored or not. With size != 0 the buffer always ends in a NUL.
u32 vsnprintf(char* buffer, u32 size, const char* format, va_list args);
u32 snprintf(char* buffer, u32 size, const char* format, ...);

// A width or precision at *cursor: a run of digits, or '*' for the next
// argument. Anything else gives 0 and leaves the cursor.
s32 read_format_int(const char** cursor, va_list* args);

// The four decimal digits of value (< 10,000) into end[-4..-1].
void put_4_digits(char* end, u32 value);
// value mod 10,000 as four digits before end; returns value / 10,000.
u32 put_low_4_digits(char* end, u32 value);

}  // namespace stub
