// Items of the "video=efifb:" value, separated by ',': "mode=<n>",
// "<w>x<h>[-rgb|-bgr|-<depth>]", "auto" and "list". Each form is tried on the
// item's first character in that order; an item that fits none is skipped
// and leaves `graphics_request` as it was.
#include "uefi/options/framebuffer_options.hpp"

#include "support/string_routines.hpp"

#include "uefi/text/ctype_table.hpp"
#include "uefi/text/number_parsers.hpp"
#include "uefi/options/graphics_request.hpp"

namespace stub {
namespace {

bool ends_item(char c) { return c == 0 || c == ','; }
bool is_decimal_digit(char c) { return (ctype_table[static_cast<u8>(c)] & ctype_digit) != 0; }
const char* past_item(const char* end) { return *end == ',' ? end + 1 : end; }

// Each parser returns the start of the next item when the item is valid (and
// then records it), or null when the item is not of its form.
const char* parse_mode_item(const char* item) {
  if (!has_prefix(item, "mode=")) return nullptr;
  const char* end;
  u64 number = parse_ull(item + 5, &end, 0);
  if (!ends_item(*end)) return nullptr;
  graphics_request.kind = GraphicsRequestKind::request_mode;
  graphics_request.mode_number = static_cast<u32>(number);
  return past_item(end);
}

const char* parse_resolution_item(const char* item) {
  if (!is_decimal_digit(*item)) return nullptr;
  const char* end;
  u64 width = parse_ull(item, &end, 10);
  if (end[0] != 'x' || !is_decimal_digit(end[1])) return nullptr;
  u64 height = parse_ull(end + 1, &end, 10);
  s32 pixel_format = pixel_format_any;
  u8 depth = 0;
  if (*end == '-') {
    if (has_prefix(end + 1, "rgb")) {
      pixel_format = 0;
      end += 4;
    } else if (has_prefix(end + 1, "bgr")) {
      pixel_format = 1;
      end += 4;
    } else if (is_decimal_digit(end[1])) {
      depth = static_cast<u8>(parse_ull(end + 1, &end, 10));
    } else {
      return nullptr;
    }
  }
  if (!ends_item(*end)) return nullptr;
  graphics_request.kind = GraphicsRequestKind::request_resolution;
  graphics_request.width = static_cast<u32>(width);
  graphics_request.height = static_cast<u32>(height);
  graphics_request.pixel_format = pixel_format;
  graphics_request.depth = depth;
  return past_item(end);
}

const char* parse_word_item(const char* item, const char* word, GraphicsRequestKind kind) {
  u32 length = static_cast<u32>(strlen(word));
  if (!has_prefix(item, word) || !ends_item(item[length])) return nullptr;
  graphics_request.kind = kind;
  return past_item(item + length);
}

}  // namespace

u8 has_prefix(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

void parse_framebuffer_options(const char* text) {
  const char* p = text;
  while (*p != 0) {
    const char* next = parse_mode_item(p);
    if (!next) next = parse_resolution_item(p);
    if (!next) next = parse_word_item(p, "auto", GraphicsRequestKind::request_auto);
    if (!next) next = parse_word_item(p, "list", GraphicsRequestKind::request_list);
    if (!next) {
      next = p;
      while (!ends_item(*next)) ++next;
      next = past_item(next);
    }
    p = next;
  }
}

}  // namespace stub
