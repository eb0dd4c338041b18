// Graphics output setup against fake GOPs: the record's exact bytes for each
// pixel format, the choice among GOP handles, every kind of mode request,
// the mode list with its key wait, and what each failure leaves installed.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/fake/fake_protocols.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/handoff/graphics_output.hpp"
#include "uefi/options/framebuffer_options.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

using fake::FakeFirmware;
using fake::FakeGop;
using fake::gop_mode;
using fake::Service;
using stub::FramebufferRecord;

constexpr EFI_PIXEL_BITMASK masks_565 = {0xf800, 0x07e0, 0x001f, 0};
constexpr EFI_PIXEL_BITMASK masks_8888 = {0xff0000, 0xff00, 0xff, 0xff000000};
constexpr EFI_PIXEL_BITMASK masks_888 = {0xff0000, 0xff00, 0xff, 0};
const auto format_7 = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(7);
const auto format_4 = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(4);
const auto format_negative = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(0xffffffffu);

int console_marker;  // the interface of EFI_CONSOLE_OUT_DEVICE_GUID: only its presence counts

std::string without_cr(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// The 64 bytes the kernel reads, built from the record's byte offsets alone.
struct ExpectedRecord {
  u16 width, height, bits;
  u64 base;
  u32 frame_bytes;
  u16 stride;
  u8 red_width, red_shift, green_width, green_shift, blue_width, blue_shift;
  u8 reserved_width, reserved_shift;
  u32 flags;

  std::vector<u8> bytes() const {
    std::vector<u8> b(64, 0);
    auto put = [&](u32 offset, u64 value, u32 width) {
      for (u32 i = 0; i < width; ++i) b[offset + i] = static_cast<u8>(value >> (8 * i));
    };
    put(0x0f, 0x70, 1);
    put(0x12, width, 2);
    put(0x14, height, 2);
    put(0x16, bits, 2);
    put(0x18, base & 0xffffffff, 4);
    put(0x1c, frame_bytes, 4);
    put(0x24, stride, 2);
    const u8 channels[8] = {red_width,  red_shift,  green_width,    green_shift,
                            blue_width, blue_shift, reserved_width, reserved_shift};
    for (u32 i = 0; i < 8; ++i) put(0x26 + i, channels[i], 1);
    put(0x32, 1, 2);
    put(0x36, flags, 4);
    put(0x3a, base >> 32, 4);
    return b;
  }
};

std::vector<u8> bytes_of(const FramebufferRecord* record) {
  const u8* p = reinterpret_cast<const u8*>(record);
  return std::vector<u8>(p, p + sizeof(FramebufferRecord));
}

// A firmware with GOP handles, driven the way the main sequence drives the
// setup: the size probe, the table, the configuration, and the withdrawal
// of the table after a failed configuration.
struct GraphicsRig {
  FakeFirmware fw;
  std::vector<std::unique_ptr<FakeGop>> gops;

  FakeGop& add_gop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes, u32 current,
                   bool console = false, u64 base = 0x80000000) {
    gops.push_back(std::make_unique<FakeGop>(std::move(modes), current, base));
    EFI_HANDLE h = fw.add_handle();
    fw.install_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, gops.back().get());
    if (console) {
      fw.install_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, &console_marker);
      fw.table()->ConsoleOutHandle = h;
    }
    return *gops.back();
  }

  UINTN probe() {
    UINTN size = 0;
    EXPECT_EQ(fw.table()->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                     nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    return size;
  }

  // The whole setup; the record when it stays installed, else null.
  FramebufferRecord* set_up(EFI_STATUS* status_out = nullptr) {
    UINTN size = probe();
    FramebufferRecord* record = stub::install_framebuffer_table();
    EXPECT_NE(record, nullptr);
    if (!record) return nullptr;
    EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    EFI_STATUS status = stub::configure_graphics_output(record, &guid, size);
    if (status_out) *status_out = status;
    if (status != EFI_SUCCESS) {
      stub::withdraw_framebuffer_table(record);
      return nullptr;
    }
    return record;
  }

  // After a successful setup: the record is the table, and the only pool.
  void expect_only_record_left(const FramebufferRecord* record) {
    EXPECT_EQ(fw.config_table(framebuffer_table_guid), record);
    EXPECT_EQ(fw.config_table_count(), 1u);
    ASSERT_EQ(fw.pool().size(), 1u) << "a handle list or mode information left in pool";
    EXPECT_EQ(fw.pool()[0].address, record);
  }

  void expect_nothing_left() {
    EXPECT_EQ(fw.config_table_count(), 0u);
    EXPECT_TRUE(fw.pool().empty());
  }

  std::vector<u64> set_modes() const {
    std::vector<u64> out;
    for (const fake::Call& c : fw.calls_to(Service::SetMode)) out.push_back(c.args[1]);
    return out;
  }
};

struct Graphics : ::testing::Test, GraphicsRig {};

TEST_F(Graphics, InstallZeroFilledAndWithdraw) {
  FramebufferRecord* record = stub::install_framebuffer_table();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(bytes_of(record), std::vector<u8>(64, 0)) << "pool is not zero when handed out";
  ASSERT_EQ(fw.pool().size(), 1u);
  EXPECT_EQ(fw.pool()[0].size, 64u);
  EXPECT_EQ(fw.pool()[0].type, EfiRuntimeServicesData);
  EXPECT_EQ(fw.config_table(framebuffer_table_guid), record);
  const fake::Call install = fw.calls_to(Service::InstallConfigurationTable).back();
  EXPECT_EQ(install.args[0], reinterpret_cast<uintptr_t>(&framebuffer_table_guid))
      << "the GUID is handed over from the image's writable data";

  stub::withdraw_framebuffer_table(record);
  expect_nothing_left();

  size_t calls = fw.calls().size();
  stub::withdraw_framebuffer_table(nullptr);
  EXPECT_EQ(fw.calls().size(), calls);
}

TEST_F(Graphics, InstallFailuresLeaveNothing) {
  fw.answer(Service::AllocatePool, {EFI_OUT_OF_RESOURCES});
  EXPECT_EQ(stub::install_framebuffer_table(), nullptr);
  expect_nothing_left();
  fw.answer(Service::InstallConfigurationTable, {EFI_OUT_OF_RESOURCES});
  EXPECT_EQ(stub::install_framebuffer_table(), nullptr);
  expect_nothing_left();
  EXPECT_EQ(fw.count(Service::FreePool), 1u);
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST(GraphicsRecord, BytesForEachPixelFormat) {
  struct Row {
    const char* label;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode;
    u64 base;
    ExpectedRecord expected;
  };
  const std::vector<Row> rows = {
      {"red-green-blue", gop_mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor), 0x80000000,
       {1024, 768, 32, 0x80000000, 4096 * 768, 4096, 8, 0, 8, 8, 8, 16, 8, 24, 1}},
      {"blue-green-red above 4 GiB, padded lines",
       gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 832), 0x123456000ull,
       {800, 600, 32, 0x123456000ull, 3328 * 600, 3328, 8, 16, 8, 8, 8, 0, 8, 24, 3}},
      {"bit mask 5-6-5", gop_mode(640, 480, PixelBitMask, masks_565), 0x40000000,
       {640, 480, 16, 0x40000000, 1280 * 480, 1280, 5, 11, 6, 5, 5, 0, 0, 0, 1}},
      {"bit mask with gaps and odd widths",
       gop_mode(100, 10, PixelBitMask, {0xf0f00, 0x3, 0x100000, 0xff000000}, 104), 0x1000,
       // widths 12 + 2 + 1 + 8 = 23 bits; 104 * 23 / 8 = 299 bytes a line
       {100, 10, 23, 0x1000, 2990, 299, 12, 8, 2, 0, 1, 20, 8, 24, 1}},
      {"bit mask 8-8-8 without reserved", gop_mode(1280, 1024, PixelBitMask, masks_888), 0,
       {1280, 1024, 24, 0, 3840 * 1024, 3840, 8, 16, 8, 8, 8, 0, 0, 0, 1}},
      {"line stride beyond 16 bits",
       gop_mode(16000, 2, PixelRedGreenBlueReserved8BitPerColor, {}, 20000), 0x80000000,
       // 80000 bytes a line keep their low 16 bits: 14464; frame bytes from that
       {16000, 2, 32, 0x80000000, 14464 * 2, 14464, 8, 0, 8, 8, 8, 16, 8, 24, 1}},
      {"resolution beyond 16 bits",
       gop_mode(70000, 65537, PixelBlueGreenRedReserved8BitPerColor, {}, 16), 0xfffff000,
       {4464, 1, 32, 0xfffff000, 64, 64, 8, 16, 8, 8, 8, 0, 8, 24, 1}},
      {"frame buffer exactly at 4 GiB", gop_mode(8, 8, PixelBitMask, masks_565), 0x100000000ull,
       {8, 8, 16, 0x100000000ull, 128, 16, 5, 11, 6, 5, 5, 0, 0, 0, 3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeFirmware fw;
    FakeGop gop({r.mode}, 0, r.base);
    EFI_HANDLE h = fw.add_handle();
    fw.install_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
    UINTN size = sizeof(EFI_HANDLE);
    FramebufferRecord* record = stub::install_framebuffer_table();
    ASSERT_NE(record, nullptr);
    EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    ASSERT_EQ(stub::configure_graphics_output(record, &guid, size), EFI_SUCCESS);
    EXPECT_EQ(bytes_of(record), r.expected.bytes());
    EXPECT_EQ(fw.count(Service::QueryMode), 0u) << "no request, no query";
    EXPECT_EQ(fw.count(Service::SetMode), 0u);
    EXPECT_EQ(fw.console_utf8(), "");
  }
}

TEST(GraphicsDepth, SpanOfTheMasks) {
  struct Row {
    u32 format;
    EFI_PIXEL_BITMASK masks;
    u32 bits;
  };
  for (Row r : {Row{PixelRedGreenBlueReserved8BitPerColor, masks_565, 32},
                Row{PixelBlueGreenRedReserved8BitPerColor, {}, 32}, Row{PixelBltOnly, {}, 32},
                Row{7, {}, 32}, Row{PixelBitMask, masks_565, 16}, Row{PixelBitMask, masks_8888, 32},
                Row{PixelBitMask, {}, 0}, Row{PixelBitMask, {0x80000000, 0, 0, 0}, 1},
                Row{PixelBitMask, {0x0f0, 0, 0x10000, 0}, 13},  // gaps count
                Row{PixelBitMask, {0, 0, 0, 1}, 1}}) {
    SCOPED_TRACE(testing::Message() << "format " << r.format << " red 0x" << std::hex
                                    << r.masks.RedMask);
    EXPECT_EQ(stub::bits_per_pixel_of(r.format, r.masks.RedMask, r.masks.GreenMask,
                                      r.masks.BlueMask, r.masks.ReservedMask),
              r.bits);
  }
  struct Mask {
    u32 mask;
    u8 position, width;
  };
  for (Mask m : {Mask{0, 0, 0}, Mask{1, 0, 1}, Mask{0xf0f00, 8, 12}, Mask{0x80000000, 31, 1},
                 Mask{0xffffffff, 0, 32}, Mask{0x07e0, 5, 6}}) {
    u8 position = 0x77, width = 0x77;
    stub::mask_to_position_and_width(m.mask, &position, &width);
    EXPECT_EQ(position, m.position) << std::hex << m.mask;
    EXPECT_EQ(width, m.width) << std::hex << m.mask;
  }
}

TEST(GraphicsChoice, AmongHandles) {
  struct Row {
    const char* label;
    // Per handle in list order: its one mode's format, and the console marker.
    std::vector<std::pair<EFI_GRAPHICS_PIXEL_FORMAT, bool>> handles;
    int chosen;  // index of the handle whose GOP is described; -1: none
  };
  const auto rgb = PixelRedGreenBlueReserved8BitPerColor;
  const auto bgr = PixelBlueGreenRedReserved8BitPerColor;
  const std::vector<Row> rows = {
      {"only one", {{bgr, false}}, 0},
      {"first usable without any marker", {{PixelBltOnly, false}, {rgb, false}, {bgr, false}}, 1},
      {"console output wins over an earlier one", {{rgb, false}, {PixelBitMask, true}}, 1},
      {"first console output of several", {{rgb, false}, {bgr, true}, {rgb, true}}, 1},
      {"an unusable console output is passed over", {{PixelBltOnly, true}, {bgr, false}}, 1},
      {"a format beyond the known ones is unusable", {{format_7, true}, {format_negative, false}},
       1},
      {"only blt-only", {{PixelBltOnly, false}, {PixelBltOnly, true}}, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    GraphicsRig rig;
    for (size_t i = 0; i < r.handles.size(); ++i) {
      // Each GOP has its own size, so the record shows which one was taken.
      u32 width = 640 + 32 * static_cast<u32>(i);
      rig.add_gop({gop_mode(width, 480, r.handles[i].first, masks_565)}, 0, r.handles[i].second);
    }
    EFI_STATUS status = EFI_LOAD_ERROR;
    FramebufferRecord* record = rig.set_up(&status);
    if (r.chosen < 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_EQ(record, nullptr);
      rig.expect_nothing_left();  // the kernel gets no table
    } else {
      ASSERT_EQ(status, EFI_SUCCESS);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->width_pixels, 640 + 32 * r.chosen);
      rig.expect_only_record_left(record);
    }
    EXPECT_EQ(rig.fw.console_utf8(), "");
  }
}

TEST_F(Graphics, HandleListOfTheProbedSize) {
  add_gop({gop_mode(640, 480, PixelBlueGreenRedReserved8BitPerColor)}, 0);
  add_gop({gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0);
  UINTN size = probe();
  FramebufferRecord* record = stub::install_framebuffer_table();
  ASSERT_NE(record, nullptr);
  EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  ASSERT_EQ(stub::configure_graphics_output(record, &guid, size), EFI_SUCCESS);
  const fake::Call list = fw.calls_to(Service::AllocatePool).back();
  EXPECT_EQ(list.args[0], EfiLoaderData);
  EXPECT_EQ(list.args[1], 2 * sizeof(EFI_HANDLE));
  const fake::Call locate = fw.calls_to(Service::LocateHandle).back();
  EXPECT_EQ(locate.args[0], ByProtocol);
  EXPECT_EQ(locate.args[1], reinterpret_cast<uintptr_t>(&guid)) << "the caller's GUID is used";
  EXPECT_EQ(locate.args[2], 0u) << "no search key";
  EXPECT_EQ(locate.args[4], size);
  EXPECT_EQ(record->width_pixels, 640) << "list order decides without a console output";
  expect_only_record_left(record);
}

TEST_F(Graphics, HandleWithoutTheProtocolIsPassedOver) {
  add_gop({gop_mode(640, 480, PixelBitMask, masks_565)}, 0, true);
  add_gop({gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0);
  fw.fail_call(Service::HandleProtocol, 1, EFI_UNSUPPORTED);
  FramebufferRecord* record = set_up();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->width_pixels, 800);
}

// One GOP whose modes cover every format; the current mode is 1.
struct ModeRequests : Graphics {
  FakeGop* gop = nullptr;
  ModeRequests() {
    gop = &add_gop(
        {
            gop_mode(1024, 768, PixelBlueGreenRedReserved8BitPerColor),  // 0
            gop_mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor),  // 1, current
            gop_mode(1024, 768, PixelBitMask, masks_565),                // 2: depth 16
            gop_mode(1280, 1024, PixelBitMask, masks_565),               // 3: largest usable
            gop_mode(800, 600, PixelBltOnly),                            // 4
            gop_mode(640, 480, PixelBitMask, masks_8888),                // 5: depth 32
            gop_mode(1920, 1080, format_7),                              // 6
            gop_mode(2048, 1536, PixelBlueGreenRedReserved8BitPerColor), // 7: undescribed
            gop_mode(1280, 1024, PixelBitMask, masks_888),               // 8: depth 24
        },
        1, true);
    gop->undescribed_modes = {7};
  }

  // Back to mode 1, with only the request of this "video" value.
  void request(const char* video) {
    gop->mode_record.Mode = 1;
    gop->current_info = gop->modes[1];
    graphics_request = {};
    stub::parse_framebuffer_options(video);
    fw.clear_console();
  }
};

TEST_F(ModeRequests, EveryKindOfRequest) {
  struct Row {
    const char* video;  // the text after "efifb:"
    u32 mode;           // in effect afterwards
    bool queries;       // whether any QueryMode is made
    const char* message;
  };
  const std::vector<Row> rows = {
      {"", 1, false, ""},
      {"mode=1", 1, false, ""},
      {"mode=3", 3, true, ""},
      {"mode=0", 0, true, ""},
      {"mode=9", 1, false, "ERROR: Requested mode is invalid"},
      {"mode=4294967295", 1, false, "ERROR: Requested mode is invalid"},
      {"mode=4", 1, true, "ERROR: Invalid PixelFormat"},
      {"mode=6", 1, true, "ERROR: Invalid PixelFormat"},
      {"mode=7", 1, true, "ERROR: Couldn't get mode information"},
      {"1024x768", 1, false, ""},
      {"1024x768-32", 1, false, ""},
      {"1024x768-bgr", 0, true, ""},
      {"1024x768-16", 2, true, ""},
      {"640x480-32", 5, true, ""},
      {"1280x1024", 3, true, ""},
      {"1280x1024-24", 8, true, ""},
      {"640x480-24", 1, true, "ERROR: Couldn't find requested mode"},
      {"800x600", 1, true, "ERROR: Couldn't find requested mode"},
      {"1920x1080", 1, true, "ERROR: Couldn't find requested mode"},
      {"2048x1536", 1, true, "ERROR: Couldn't find requested mode"},
      {"1280x1024-rgb", 1, true, "ERROR: Couldn't find requested mode"},
      {"auto", 8, true, ""},  // 3 and 8 share the largest area; 8 is deeper
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.video);
    request(r.video);
    size_t queries = fw.count(Service::QueryMode);
    size_t sets = fw.count(Service::SetMode);
    FramebufferRecord* record = set_up();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(gop->mode_record.Mode, r.mode);
    EXPECT_EQ(fw.count(Service::SetMode) - sets, r.mode == 1 ? 0u : 1u);
    EXPECT_EQ(fw.count(Service::QueryMode) != queries, r.queries);
    EXPECT_EQ(record->width_pixels, gop->modes[r.mode].HorizontalResolution);
    EXPECT_EQ(record->height_pixels, gop->modes[r.mode].VerticalResolution);
    std::string expected = *r.message ? std::string("EFI stub: ") + r.message + "\n" : "";
    EXPECT_EQ(without_cr(fw.console_utf8()), expected);
    expect_only_record_left(record);
    stub::withdraw_framebuffer_table(record);
  }
}

TEST_F(ModeRequests, RequestOutsideTheKindsKeepsTheMode) {
  graphics_request.kind = static_cast<GraphicsRequestKind>(9);
  graphics_request.mode_number = 3;
  FramebufferRecord* record = set_up();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(fw.count(Service::QueryMode), 0u);
  EXPECT_EQ(fw.count(Service::SetMode), 0u);
}

TEST_F(ModeRequests, FailedSetModeDescribesTheModeInEffect) {
  stub::parse_framebuffer_options("mode=3");
  fw.answer(Service::SetMode, {EFI_DEVICE_ERROR});
  EFI_STATUS status = EFI_LOAD_ERROR;
  FramebufferRecord* record = set_up(&status);
  EXPECT_EQ(status, EFI_SUCCESS);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(set_modes(), std::vector<u64>{3});
  EXPECT_EQ(record->width_pixels, 1024);
  EXPECT_EQ(record->bits_per_pixel, 32);
  EXPECT_EQ(without_cr(fw.console_utf8()), "EFI stub: ERROR: Failed to set requested mode\n");
}

TEST(GraphicsAuto, LargestAreaThenDeepest) {
  struct Row {
    const char* label;
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
    u32 current;
    u32 chosen;
  };
  const auto rgb = PixelRedGreenBlueReserved8BitPerColor;
  const auto bgr = PixelBlueGreenRedReserved8BitPerColor;
  const std::vector<Row> rows = {
      {"larger area with fewer bits",
       {gop_mode(1024, 768, rgb), gop_mode(1280, 1024, PixelBitMask, masks_565)}, 0, 1},
      {"equal area and depth stays", {gop_mode(1024, 768, rgb), gop_mode(1024, 768, bgr)}, 1, 1},
      {"equal area, more bits",
       {gop_mode(1024, 768, bgr), gop_mode(1024, 768, PixelBitMask, masks_565)}, 1, 0},
      {"equal area, fewer bits stays",
       {gop_mode(1024, 768, PixelBitMask, masks_888), gop_mode(1024, 768, bgr)}, 1, 1},
      {"a tie among others keeps the lower number",
       {gop_mode(640, 480, rgb), gop_mode(800, 600, rgb), gop_mode(800, 600, bgr)}, 0, 1},
      {"unusable and undescribed modes are passed over",
       {gop_mode(640, 480, rgb), gop_mode(4096, 4096, PixelBltOnly), gop_mode(2000, 2000, rgb),
        gop_mode(1000, 1000, bgr)},
       0, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    GraphicsRig rig;
    FakeGop& gop = rig.add_gop(r.modes, r.current);
    if (r.modes.size() == 4) gop.undescribed_modes = {2};
    stub::parse_framebuffer_options("auto");
    FramebufferRecord* record = rig.set_up();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(gop.mode_record.Mode, r.chosen);
    EXPECT_EQ(rig.set_modes(), r.chosen == r.current ? std::vector<u64>{} : std::vector<u64>{r.chosen});
    EXPECT_EQ(record->width_pixels, r.modes[r.chosen].HorizontalResolution);
    rig.expect_only_record_left(record);
  }
}

// The list: every mode QueryMode describes, the marks, the key wait.
struct ModeList : Graphics {
  FakeGop* gop = nullptr;
  ModeList() {
    gop = &add_gop(
        {
            gop_mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor),
            gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor),
            gop_mode(1024, 768, PixelBitMask, masks_888),
            gop_mode(640, 480, PixelBltOnly),
            gop_mode(320, 200, format_4),
            gop_mode(320, 240, format_negative),
            gop_mode(1600, 1200, PixelRedGreenBlueReserved8BitPerColor),  // undescribed
            gop_mode(1, 1, PixelBitMask, {}),
        },
        1);
    gop->undescribed_modes = {6};
    stub::parse_framebuffer_options("list");
  }
};

constexpr char list_text[] =
    "Available graphics modes are 0-7\n"
    "  * = current mode\n  - = unusable mode\n"
    "Mode   0   : Resolution 1024x768-rgb\n"
    "Mode   1 * : Resolution 800x600-bgr\n"
    "Mode   2   : Resolution 1024x768-24\n"
    "Mode   3  -: Resolution 640x480-blt\n"
    "Mode   4  -: Resolution 320x200-xxx\n"
    "Mode   5   : Resolution 320x240-xxx\n"
    "Mode   7   : Resolution 1x1-\n"
    "\nPress any key to continue (or wait 10 seconds)\n";

TEST_F(ModeList, KeyPressedOrTimeOut) {
  for (bool key : {true, false}) {
    SCOPED_TRACE(key ? "key" : "time-out");
    fw.clear_console();
    if (key) fw.queue_key({0, u'x'});
    FramebufferRecord* record = set_up();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(without_cr(fw.console_utf8()), list_text);
    EXPECT_EQ(fw.stalled_microseconds(), 0u);
    EXPECT_EQ(fw.count(Service::SetMode), 0u);
    EXPECT_EQ(record->width_pixels, 800) << "the mode stays";
    EXPECT_EQ(fw.open_events(), 0u);
    const fake::Call timer = fw.calls_to(Service::SetTimer).back();
    EXPECT_EQ(timer.args[2], 100'000'000u) << "10 seconds in 100 ns units";
    expect_only_record_left(record);
    stub::withdraw_framebuffer_table(record);
  }
}

TEST_F(ModeList, StallsWithoutConsoleInputAndPrintsUnderQuiet) {
  fw.remove_console_in();
  const std::string stalled =
      std::string(list_text) + "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n";
  for (s32 threshold : {7, 4}) {  // as loaded, and under "quiet"
    SCOPED_TRACE(threshold);
    log_threshold = threshold;
    fw.clear_console();
    u64 stalled_before = fw.stalled_microseconds();
    FramebufferRecord* record = set_up();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(without_cr(fw.console_utf8()), stalled);
    EXPECT_EQ(fw.stalled_microseconds() - stalled_before, 10'000'000u);
    EXPECT_EQ(gop->mode_record.Mode, 1u);
    EXPECT_EQ(fw.count(Service::CreateEvent), 0u) << "no console input, no timer";
    stub::withdraw_framebuffer_table(record);
  }
}

TEST_F(ModeList, FailingKeyReadIsReported) {
  fw.queue_key({0, u'x'});
  fw.answer(Service::ReadKeyStroke, {EFI_DEVICE_ERROR});
  FramebufferRecord* record = set_up();
  ASSERT_NE(record, nullptr);
  EXPECT_NE(without_cr(fw.console_utf8()).find("ERROR: Unable to read key"), std::string::npos);
  EXPECT_EQ(fw.stalled_microseconds(), 10'000'000u);
}

// Failures of the setup: the status, and after the main sequence's
// withdrawal no table and no pool.
TEST(GraphicsFailures, LeaveNothing) {
  struct Row {
    const char* label;
    std::function<void(GraphicsRig&)> script;
    EFI_STATUS status;
  };
  const std::vector<Row> rows = {
      {"no pool for the handle list",
       [](GraphicsRig& g) { g.fw.fail_call(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES},
      {"the list grew after the probe",
       [](GraphicsRig& g) {
         g.fw.before(Service::LocateHandle, [&g] {
           if (g.fw.count(Service::LocateHandle) == 2)
             g.add_gop({gop_mode(8, 8, PixelBltOnly)}, 0);
         });
       },
       EFI_BUFFER_TOO_SMALL},
      {"LocateHandle fails", [](GraphicsRig& g) { g.fw.fail_call(Service::LocateHandle, 2, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR},
      {"no usable GOP",
       [](GraphicsRig& g) { g.gops[0]->current_info.PixelFormat = PixelBltOnly; }, EFI_NOT_FOUND},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    GraphicsRig rig;
    rig.add_gop({gop_mode(640, 480, PixelBlueGreenRedReserved8BitPerColor)}, 0);
    r.script(rig);
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_EQ(rig.set_up(&status), nullptr);
    EXPECT_EQ(status, r.status);
    rig.expect_nothing_left();
    EXPECT_EQ(rig.fw.console_utf8(), "");
  }
}

// Firmware answers that would lead outside what was handed over.
EFI_STATUS (*real_locate_handle)(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, void*, UINTN*,
                                 EFI_HANDLE*) = nullptr;

// A LocateHandle that fills the buffer but claims a list twice its size.
EFI_STATUS overstating_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol,
                                     void* key, UINTN* size, EFI_HANDLE* buffer) {
  EFI_STATUS status = real_locate_handle(type, protocol, key, size, buffer);
  if (status == EFI_SUCCESS && buffer) *size *= 2;
  return status;
}

TEST_F(Graphics, HandleListWalkedWithinItsBuffer) {
  add_gop({gop_mode(640, 480, PixelBltOnly)}, 0);
  real_locate_handle = fw.table()->BootServices->LocateHandle;
  fw.table()->BootServices->LocateHandle = &overstating_locate_handle;
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(set_up(&status), nullptr);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  // Only the one handle in the buffer is asked; a handle read from beyond
  // it would be unknown to the firmware and fail the test.
  EXPECT_EQ(fw.count(Service::HandleProtocol), 1u);
  fw.table()->BootServices->LocateHandle = real_locate_handle;
}

// A LocateHandle that fills the buffer but writes back a size `cut` bytes
// short of it: a partial handle at the end is not a handle.
UINTN locate_handle_cut = 0;
EFI_STATUS cutting_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol,
                                 void* key, UINTN* size, EFI_HANDLE* buffer) {
  EFI_STATUS status = real_locate_handle(type, protocol, key, size, buffer);
  if (status == EFI_SUCCESS && buffer) *size -= locate_handle_cut;
  return status;
}

TEST_F(Graphics, PartialHandleAtTheEndIsDropped) {
  add_gop({gop_mode(640, 480, PixelBltOnly)}, 0);
  add_gop({gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0);
  real_locate_handle = fw.table()->BootServices->LocateHandle;
  fw.table()->BootServices->LocateHandle = &cutting_locate_handle;
  for (UINTN cut : {1u, 3u}) {
    SCOPED_TRACE(cut);
    locate_handle_cut = cut;
    size_t asked = fw.count(Service::HandleProtocol);
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_EQ(set_up(&status), nullptr) << "the second handle was walked";
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(fw.count(Service::HandleProtocol) - asked, 1u);
    expect_nothing_left();
  }
  fw.table()->BootServices->LocateHandle = real_locate_handle;
}

// GOPs with no mode record or no current-mode information are passed over,
// wherever they stand in the list, and the usable one behind them is taken.
TEST_F(Graphics, GopWithoutModeOrInformationIsUnusable) {
  FakeGop& no_mode = add_gop({gop_mode(320, 200, PixelBlueGreenRedReserved8BitPerColor)}, 0, true);
  FakeGop& no_info = add_gop({gop_mode(400, 300, PixelBlueGreenRedReserved8BitPerColor)}, 0, true);
  add_gop({gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0);
  no_mode.protocol.Mode = nullptr;
  no_info.mode_record.Info = nullptr;
  FramebufferRecord* record = set_up();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->width_pixels, 800);
  EXPECT_EQ(fw.count(Service::QueryMode), 0u);
  expect_only_record_left(record);
}

// A QueryMode that answers success without a block describes nothing.
EFI_STATUS (*real_query_mode)(EFI_GRAPHICS_OUTPUT_PROTOCOL*, u32, UINTN*,
                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION**) = nullptr;
EFI_STATUS blockless_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 mode_number,
                                UINTN* size_of_info, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  if (mode_number != 3) return real_query_mode(self, mode_number, size_of_info, info);
  *size_of_info = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  *info = nullptr;
  return EFI_SUCCESS;
}

TEST_F(ModeRequests, QueryModeWithoutABlockCountsAsUndescribed) {
  real_query_mode = gop->protocol.QueryMode;
  gop->protocol.QueryMode = &blockless_query_mode;
  struct Row {
    const char* video;
    u32 mode;
    const char* console;
  };
  for (Row r : {Row{"mode=3", 1, "EFI stub: ERROR: Couldn't get mode information\n"},
                Row{"1280x1024-16", 1, "EFI stub: ERROR: Couldn't find requested mode\n"},
                Row{"auto", 8, ""}}) {
    SCOPED_TRACE(r.video);
    request(r.video);
    FramebufferRecord* record = set_up();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(gop->mode_record.Mode, r.mode);
    EXPECT_EQ(without_cr(fw.console_utf8()), r.console);
    expect_only_record_left(record);
    stub::withdraw_framebuffer_table(record);
  }
  gop->protocol.QueryMode = real_query_mode;
}

TEST_F(ModeRequests, ShortModeInformationCountsAsUndescribed) {
  gop->info_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) - 4;  // no PixelsPerScanLine
  stub::parse_framebuffer_options("mode=3");
  FramebufferRecord* record = set_up();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(gop->mode_record.Mode, 1u);
  EXPECT_EQ(without_cr(fw.console_utf8()), "EFI stub: ERROR: Couldn't get mode information\n");
  expect_only_record_left(record);  // the short block is freed all the same
}

}  // namespace
