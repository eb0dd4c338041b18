// The "video=efifb:" items and the graphics request they leave.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "uefi/options/framebuffer_options.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

using enum GraphicsRequestKind;

constexpr u8 unset8 = 0xee;
constexpr u32 unset32 = 0xeeeeeeee;

GraphicsRequest sentinel() {
  GraphicsRequest r;
  r.kind = GraphicsRequestKind{77};
  r.width = unset32;
  r.height = unset32;
  r.pixel_format = static_cast<s32>(unset32);
  r.depth = unset8;
  return r;
}

GraphicsRequest mode(u32 n) {
  GraphicsRequest r = sentinel();
  r.kind = request_mode;
  r.mode_number = n;
  return r;
}

GraphicsRequest resolution(u32 w, u32 h, s32 format, u8 depth) {
  GraphicsRequest r = sentinel();
  r.kind = request_resolution;
  r.width = w;
  r.height = h;
  r.pixel_format = format;
  r.depth = depth;
  return r;
}

GraphicsRequest kind(GraphicsRequestKind k) {
  GraphicsRequest r = sentinel();
  r.kind = k;
  return r;
}

bool same(const GraphicsRequest& a, const GraphicsRequest& b) {
  return a.kind == b.kind && a.width == b.width && a.height == b.height &&
         a.pixel_format == b.pixel_format && a.depth == b.depth;
}

TEST(ParseFramebufferOptions, Items) {
  struct Row {
    const char* text;
    GraphicsRequest expected;  // fields not written by the items keep the sentinel
  };
  const std::vector<Row> rows = {
      {"auto", kind(request_auto)},
      {"list", kind(request_list)},
      {"list,auto", kind(request_auto)},
      {"auto,list", kind(request_list)},
      {"1024x768", resolution(1024, 768, -1, 0)},
      {"1024x768-rgb", resolution(1024, 768, 0, 0)},
      {"1024x768-bgr", resolution(1024, 768, 1, 0)},
      {"1024x768-24", resolution(1024, 768, -1, 24)},
      {"1920x1080-256", resolution(1920, 1080, -1, 0)},
      {"mode=0x10", mode(16)},
      {"mode=010", mode(8)},
      {"mode=", mode(0)},
      {"mode=,auto", [] {
         GraphicsRequest r = mode(0);
         r.kind = request_auto;
         return r;
       }()},
      {"mode=7,", mode(7)},
      {"mode=3,foo,1280x1024", resolution(1280, 1024, -1, 0)},
      {"4294967297x2", resolution(1, 2, -1, 0)},
      // Items that fit no form leave the request as it was.
      {"mode=08", sentinel()},
      {"mode", sentinel()},
      {"1024x", sentinel()},
      {"1024x768-", sentinel()},
      {"1024x768-rgbx", sentinel()},
      {"1024x768-xyz", sentinel()},
      {"x768", sentinel()},
      {"1024 x 768", sentinel()},
      {"1024", sentinel()},
      {"autox", sentinel()},
      {"lists", sentinel()},
      {"Auto", sentinel()},
      {"", sentinel()},
      {",,,", sentinel()},
      {"bogus,auto", kind(request_auto)},
      {"auto,bogus", kind(request_auto)},
  };
  for (const Row& r : rows) {
    fake::FakeFirmware fw;
    graphics_request = sentinel();
    stub::parse_framebuffer_options(r.text);
    EXPECT_TRUE(same(graphics_request, r.expected))
        << r.text << ": kind " << static_cast<u32>(graphics_request.kind) << " width " << graphics_request.width
        << " height " << graphics_request.height << " format " << graphics_request.pixel_format
        << " depth " << int(graphics_request.depth);
  }
}

// A later call overrides an earlier one only with a valid item.
TEST(ParseFramebufferOptions, LastValidItemOfAllOptionsWins) {
  fake::FakeFirmware fw;
  stub::parse_framebuffer_options("800x600");
  stub::parse_framebuffer_options("junk,1024x");
  EXPECT_TRUE(same(graphics_request, [] {
    GraphicsRequest r{};
    r.kind = request_resolution;
    r.width = 800;
    r.height = 600;
    r.pixel_format = -1;
    return r;
  }()));
  stub::parse_framebuffer_options("mode=2");
  EXPECT_EQ(graphics_request.kind, request_mode);
  EXPECT_EQ(graphics_request.mode_number, 2u);
  EXPECT_EQ(graphics_request.height, 600u);  // untouched by the mode item
}

TEST(HasPrefix, Cases) {
  struct Row {
    const char* text;
    const char* prefix;
    u8 result;
  };
  for (Row r : {Row{"efifb:auto", "efifb:", 1}, Row{"efifb", "efifb:", 0}, Row{"", "", 1},
                Row{"abc", "", 1}, Row{"", "a", 0}, Row{"EFIFB:", "efifb:", 0},
                Row{"ab", "abc", 0}}) {
    EXPECT_EQ(stub::has_prefix(r.text, r.prefix), r.result) << r.text << " / " << r.prefix;
  }
}

}  // namespace
