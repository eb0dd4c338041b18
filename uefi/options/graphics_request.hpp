// What the "video=efifb:..." option asks of the graphics setup. Filled by
// parse_framebuffer_options while the command line is scanned, read once by
// the graphics output setup. Only the fields of the current `kind` mean
// anything; the others keep what earlier items wrote.
#pragma once
#include "include/types.hpp"

namespace stub {

// A state of the record, so a scoped enumeration of the record's width. A
// value outside the list (the record is memory the image stores) counts as
// request_none.
enum class GraphicsRequestKind : u32 {
  request_none = 0,
  request_mode = 1,
  request_resolution = 2,
  request_auto = 3,
  request_list = 4,
};

inline constexpr s32 pixel_format_any = -1;

struct GraphicsRequest {
  GraphicsRequestKind kind;
  union {
    u32 mode_number;  // request_mode
    u32 width;        // request_resolution
  };
  u32 height;
  s32 pixel_format;  // -1 any, 0 red-green-blue, 1 blue-green-red
  u8 depth;          // bits per pixel wanted, 0 for any
};
static_assert(sizeof(GraphicsRequestKind) == 4);
static_assert(sizeof(GraphicsRequest) == 20);
static_assert(offsetof(GraphicsRequest, kind) == 0);
static_assert(offsetof(GraphicsRequest, height) == 8);
static_assert(offsetof(GraphicsRequest, pixel_format) == 12);
static_assert(offsetof(GraphicsRequest, depth) == 16);

// The request itself, zero in the image (request_none). Defined with the
// other globals in uefi/stub_globals.cpp (image order); hidden, so that the
// stub reaches it PC-relative.
#pragma GCC visibility push(hidden)
extern "C" {
extern GraphicsRequest graphics_request;
}
#pragma GCC visibility pop

}  // namespace stub
