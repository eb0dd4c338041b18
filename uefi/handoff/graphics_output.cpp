// Graphics output setup. The firmware describes modes in records of its own;
// what the stub keeps of them is copied out at once, and the blocks that
// QueryMode hands over are freed on every path.
//
// Firmware answers are checked where trusting them would read outside what
// was handed over: the handle list is walked no further than the buffer the
// stub allocated, whatever size LocateHandle writes back, and a mode whose
// information block is shorter than the record (or missing) counts as a mode
// QueryMode could not describe.
#include "uefi/handoff/graphics_output.hpp"

#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/utilities.hpp"
#include "uefi/firmware/system_table.hpp"
#include "uefi/options/graphics_request.hpp"
#include "uefi/text/console.hpp"
#include "support/string_routines.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {
namespace {

using ModeInfo = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

constexpr u32 key_wait_microseconds = 10'000'000;
constexpr u32 bits_per_channel = 8;
constexpr u32 bits_per_direct_pixel = 32;
constexpr u32 bytes_per_direct_pixel = 4;

// Formats up to PixelBitMask describe a frame buffer; PixelBltOnly and
// anything above it (or negative, read as a signed value) do not.
constexpr s32 format_rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr s32 format_bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr s32 format_bit_mask = PixelBitMask;
constexpr s32 format_blt_only = PixelBltOnly;

s32 format_of(const ModeInfo& info) { return static_cast<s32>(info.PixelFormat); }
bool usable(const ModeInfo& info) { return format_of(info) <= format_bit_mask; }

u32 depth_of(const ModeInfo& info) {
  const EFI_PIXEL_BITMASK& m = info.PixelInformation;
  return bits_per_pixel_of(info.PixelFormat, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask);
}

u32 area_of(const ModeInfo& info) { return info.HorizontalResolution * info.VerticalResolution; }

// Mode `number` as QueryMode describes it, copied to *out.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 number, ModeInfo* out) {
  UINTN size = 0;
  ModeInfo* info = nullptr;
  if (efi_error(gop->QueryMode(gop, number, &size, &info)) || !info) return false;
  bool whole = size >= sizeof(ModeInfo);
  if (whole) memcpy(out, info, sizeof(ModeInfo));
  boot_services()->FreePool(info);
  return whole;
}

// A GOP whose mode record is there and whose current mode has a frame buffer.
bool current_mode_usable(const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  return gop->Mode && gop->Mode->Info && usable(*gop->Mode->Info);
}

// The first usable GOP whose handle is a console output, else the first
// usable one; null when there is none.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_gop(const EFI_HANDLE* handles, u32 count,
                                         const EFI_GUID* gop_guid) {
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* first = nullptr;
  for (u32 i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (efi_error(boot->HandleProtocol(handles[i], gop_guid, &interface))) continue;
    auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
    if (!current_mode_usable(gop)) continue;
    void* console = nullptr;
    if (!efi_error(boot->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console)))
      return gop;
    if (!first) first = gop;
  }
  return first;
}

u32 requested_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 current) {
  u32 wanted = graphics_request.mode_number;
  if (wanted == current) return current;
  if (wanted >= gop->Mode->MaxMode) {
    stub_log(LOG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  ModeInfo info;
  if (!query_mode(gop, wanted, &info)) {
    stub_log(LOG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!usable(info)) {
    stub_log(LOG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

bool matches_resolution(const ModeInfo& info) {
  const GraphicsRequest& r = graphics_request;
  return info.HorizontalResolution == r.width && info.VerticalResolution == r.height &&
         (r.pixel_format < 0 || r.pixel_format == format_of(info)) &&
         (r.depth == 0 || r.depth == depth_of(info));
}

u32 requested_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 current) {
  if (matches_resolution(*gop->Mode->Info)) return current;
  for (u32 m = 0; m < gop->Mode->MaxMode; ++m) {
    ModeInfo info;
    if (m == current || !query_mode(gop, m, &info) || !usable(info)) continue;
    if (matches_resolution(info)) return m;
  }
  stub_log(LOG_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

// The largest area, then the most bits per pixel; ties keep the earlier.
u32 best_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 current) {
  u32 best = current;
  u32 best_area = area_of(*gop->Mode->Info);
  u32 best_depth = depth_of(*gop->Mode->Info);
  for (u32 m = 0; m < gop->Mode->MaxMode; ++m) {
    ModeInfo info;
    if (m == current || !query_mode(gop, m, &info) || !usable(info)) continue;
    u32 area = area_of(info);
    u32 depth = depth_of(info);
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = m;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

// How the list shows a mode's format: a text, a depth ("%.0hhu" prints 0 as
// nothing) and the mark of an unusable mode.
struct FormatLabel {
  const char* text;
  u32 depth;
  char mark;
};

FormatLabel format_label(const ModeInfo& info) {
  s32 format = format_of(info);
  if (format == format_rgb) return {"rgb", 0, ' '};
  if (format == format_bgr) return {"bgr", 0, ' '};
  if (format == format_bit_mask) return {"", depth_of(info), ' '};
  if (format == format_blt_only) return {"blt", 0, '-'};
  return {"xxx", 0, format < 0 ? ' ' : '-'};
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 current) {
  u32 max_mode = gop->Mode->MaxMode;
  stub_log("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (u32 m = 0; m < max_mode; ++m) {
    ModeInfo info;
    if (!query_mode(gop, m, &info)) continue;
    FormatLabel label = format_label(info);
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == current ? '*' : ' ',
             label.mark, info.HorizontalResolution, info.VerticalResolution, label.text,
             label.depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  EFI_STATUS status = pause_for_key(key_wait_microseconds, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(key_wait_microseconds);
  }
}

u32 chosen_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  u32 current = gop->Mode->Mode;
  using enum GraphicsRequestKind;
  switch (graphics_request.kind) {
    case request_mode:
      return requested_mode_number(gop, current);
    case request_resolution:
      return requested_resolution(gop, current);
    case request_auto:
      return best_mode(gop, current);
    case request_list:
      list_modes(gop, current);
      return current;
    default:
      return current;
  }
}

void fill_record(FramebufferRecord* record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE& mode) {
  const ModeInfo& info = *mode.Info;
  record->video_kind = video_kind_firmware_framebuffer;
  record->width_pixels = static_cast<u16>(info.HorizontalResolution);
  record->height_pixels = static_cast<u16>(info.VerticalResolution);
  record->frame_base_low = static_cast<u32>(mode.FrameBufferBase);
  record->frame_base_high = static_cast<u32>(mode.FrameBufferBase >> 32);
  record->page_count = 1;

  if (format_of(info) == format_bit_mask) {
    const EFI_PIXEL_BITMASK& m = info.PixelInformation;
    mask_to_position_and_width(m.RedMask, &record->red_shift, &record->red_width);
    mask_to_position_and_width(m.GreenMask, &record->green_shift, &record->green_width);
    mask_to_position_and_width(m.BlueMask, &record->blue_shift, &record->blue_width);
    mask_to_position_and_width(m.ReservedMask, &record->reserved_shift, &record->reserved_width);
    u32 bits = u32{record->red_width} + record->green_width + record->blue_width +
               record->reserved_width;
    record->bits_per_pixel = static_cast<u16>(bits);
    record->line_stride = static_cast<u16>((info.PixelsPerScanLine * bits) >> 3);
  } else {
    bool rgb = format_of(info) == format_rgb;
    record->red_width = record->green_width = record->blue_width = record->reserved_width =
        bits_per_channel;
    record->red_shift = rgb ? 0 : 16;
    record->green_shift = 8;
    record->blue_shift = rgb ? 16 : 0;
    record->reserved_shift = 24;
    record->bits_per_pixel = bits_per_direct_pixel;
    record->line_stride = static_cast<u16>(info.PixelsPerScanLine * bytes_per_direct_pixel);
  }
  record->frame_bytes = u32{record->line_stride} * record->height_pixels;
  record->feature_flags = framebuffer_feature_present |
                          (record->frame_base_high != 0 ? framebuffer_feature_base_above_4g : 0);
}

}  // namespace

u32 bits_per_pixel_of(u32 pixel_format, u32 red_mask, u32 green_mask, u32 blue_mask,
                      u32 reserved_mask) {
  if (pixel_format != PixelBitMask) return bits_per_direct_pixel;
  u8 position = 0, width = 0;
  mask_to_position_and_width(red_mask | green_mask | blue_mask | reserved_mask, &position, &width);
  return width;
}

void mask_to_position_and_width(u32 mask, u8* position, u8* width) {
  if (mask == 0) {
    *position = 0;
    *width = 0;
    return;
  }
  u32 low = static_cast<u32>(__builtin_ctz(mask));
  u32 high = 31 - static_cast<u32>(__builtin_clz(mask));
  *position = static_cast<u8>(low);
  *width = static_cast<u8>(high + 1 - low);
}

FramebufferRecord* install_framebuffer_table() {
  EFI_BOOT_SERVICES* boot = boot_services();
  void* pool = nullptr;
  if (efi_error(boot->AllocatePool(EfiRuntimeServicesData, sizeof(FramebufferRecord), &pool)))
    return nullptr;
  memset(pool, 0, sizeof(FramebufferRecord));
  if (efi_error(boot->InstallConfigurationTable(&framebuffer_table_guid, pool))) {
    boot->FreePool(pool);
    return nullptr;
  }
  return static_cast<FramebufferRecord*>(pool);
}

void withdraw_framebuffer_table(FramebufferRecord* record) {
  if (!record) return;
  EFI_BOOT_SERVICES* boot = boot_services();
  boot->InstallConfigurationTable(&framebuffer_table_guid, nullptr);
  boot->FreePool(record);
}

EFI_STATUS configure_graphics_output(FramebufferRecord* record, const EFI_GUID* gop_guid,
                                     UINTN handle_list_size) {
  EFI_BOOT_SERVICES* boot = boot_services();
  void* buffer = nullptr;
  EFI_STATUS status = boot->AllocatePool(EfiLoaderData, handle_list_size, &buffer);
  if (efi_error(status)) return status;
  UINTN size = handle_list_size;
  status = boot->LocateHandle(ByProtocol, gop_guid, nullptr, &size,
                              static_cast<EFI_HANDLE*>(buffer));
  if (efi_error(status)) {
    boot->FreePool(buffer);
    return status;
  }
  if (size > handle_list_size) size = handle_list_size;
  u32 count = static_cast<u32>(size / sizeof(EFI_HANDLE));

  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop =
      choose_gop(static_cast<const EFI_HANDLE*>(buffer), count, gop_guid);
  if (!gop) {
    boot->FreePool(buffer);
    return EFI_NOT_FOUND;
  }

  u32 choice = chosen_mode(gop);
  if (choice != gop->Mode->Mode && efi_error(gop->SetMode(gop, choice)))
    stub_log(LOG_ERROR "ERROR: Failed to set requested mode\n");

  fill_record(record, *gop->Mode);
  boot->FreePool(buffer);
  return EFI_SUCCESS;
}

}  // namespace stub
