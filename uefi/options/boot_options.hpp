// The command line from the loaded image's LoadOptions, and the few options
// the stub itself honours. The line handed on to the kernel is exactly the
// converted text: the scan works on a private copy.
#pragma once
#include "include/types.hpp"
#include "uefi/firmware/efi_protocols.hpp"

namespace stub {

// Longest command line kept, in UTF-8 bytes, without its NUL.
inline constexpr u32 command_line_max = 1023;

// The UTF-16 load options as a NUL-terminated UTF-8 line in a new
// EfiLoaderData pool buffer; *size_out receives the buffer's size (at least
// 1). Null when the pool is exhausted (*size_out untouched).
char* load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, s32* size_out);

// Scans the first 1023 bytes of line for "--", "nokaslr", "quiet",
// "noinitrd", "efi=<items>" and "video=efifb:<items>" and sets the option
// globals. A null line changes nothing. Fails only when the pool for the
// working copy cannot be had, and then no global has changed.
[[nodiscard]] EFI_STATUS apply_command_line_options(const char* line);

// Hook run before the raw load options are searched; leaves both unchanged.
void adjust_load_options(void** options_inout, u32* size_inout);

// 1 while `sp_attribute_ignored` is 0.
u8 sp_attribute_honoured();

}  // namespace stub
