// The stub's one message routine. A message may begin with the level marker
// 0x01 and a digit '0'..'7' (3 error, 4 warning, 6 information, 7 debug): it
// prints only when its level is below `log_threshold`, behind "EFI stub: ".
// 0x01 'c' marks a continuation without prefix; any other text prints as is.
#pragma once
#include "include/types.hpp"

namespace stub {

// Defined with the other globals in uefi/stub_globals.cpp (image order);
// hidden, so that the stub reaches it PC-relative.
#pragma GCC visibility push(hidden)
extern "C" {
extern s32 log_threshold;  // messages print when their level is below it
}
#pragma GCC visibility pop

// The value the image stores: every level up to information prints.
inline constexpr s32 log_threshold_initial = 7;

// Returns the formatted length (without the prefix), 0 when suppressed, or
// -1 when the text was cut to 255 bytes and "[Message truncated]\n" followed.
s32 stub_log(const char* format, ...);

inline constexpr u32 log_buffer_size = 256;

}  // namespace stub

// Level markers, to be glued to a message text: LOG_ERROR "ERROR: ...\n".
#define LOG_ERROR "\0013"
#define LOG_WARNING "\0014"
#define LOG_INFO "\0016"
#define LOG_DEBUG "\0017"
#define LOG_CONTINUATION "\001c"
