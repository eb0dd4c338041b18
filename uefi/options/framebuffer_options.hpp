// The graphics request of "video=efifb:<items>": the last valid item of all
// such options wins. Nothing here prints or fails; unknown items are skipped.
#pragma once
#include "include/types.hpp"
#include "uefi/options/graphics_request.hpp"

namespace stub {

// text is what follows "efifb:"; updates `graphics_request`.
void parse_framebuffer_options(const char* text);

// 1 when text begins with prefix (an empty prefix always matches), else 0.
u8 has_prefix(const char* text, const char* prefix);

}  // namespace stub
