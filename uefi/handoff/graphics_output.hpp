// The firmware frame buffer handed to the kernel: one graphics output
// protocol chosen, its mode changed when the command line asks, and a
// 64-byte record describing it, published as a configuration table.
#pragma once
#include "include/types.hpp"
#include "uefi/firmware/efi_protocols.hpp"

namespace stub {

// The record the kernel reads from the configuration table. Packed: the
// last two words are not 4-aligned. Unnamed bytes stay zero.
struct [[gnu::packed]] FramebufferRecord {
  u8 unused_00[15];
  u8 video_kind;
  u8 unused_10[2];
  u16 width_pixels;
  u16 height_pixels;
  u16 bits_per_pixel;
  u32 frame_base_low;
  u32 frame_bytes;
  u8 unused_20[4];
  u16 line_stride;
  u8 red_width;
  u8 red_shift;
  u8 green_width;
  u8 green_shift;
  u8 blue_width;
  u8 blue_shift;
  u8 reserved_width;
  u8 reserved_shift;
  u8 unused_2e[4];
  u16 page_count;
  u8 unused_34[2];
  u32 feature_flags;
  u32 frame_base_high;
  u8 unused_3e[2];
};
static_assert(sizeof(FramebufferRecord) == 64);
static_assert(offsetof(FramebufferRecord, video_kind) == 0x0f);
static_assert(offsetof(FramebufferRecord, width_pixels) == 0x12);
static_assert(offsetof(FramebufferRecord, height_pixels) == 0x14);
static_assert(offsetof(FramebufferRecord, bits_per_pixel) == 0x16);
static_assert(offsetof(FramebufferRecord, frame_base_low) == 0x18);
static_assert(offsetof(FramebufferRecord, frame_bytes) == 0x1c);
static_assert(offsetof(FramebufferRecord, line_stride) == 0x24);
static_assert(offsetof(FramebufferRecord, red_width) == 0x26);
static_assert(offsetof(FramebufferRecord, reserved_shift) == 0x2d);
static_assert(offsetof(FramebufferRecord, page_count) == 0x32);
static_assert(offsetof(FramebufferRecord, feature_flags) == 0x36);
static_assert(offsetof(FramebufferRecord, frame_base_high) == 0x3a);

// The record's table GUID, writable data because the stub hands its address
// to the firmware. Defined with the other globals in uefi/stub_globals.cpp
// (image order); hidden, so that the stub reaches it PC-relative.
#pragma GCC visibility push(hidden)
extern "C" {
extern EFI_GUID framebuffer_table_guid;
}
#pragma GCC visibility pop

inline constexpr u8 video_kind_firmware_framebuffer = 0x70;
inline constexpr u32 framebuffer_feature_present = 1u << 0;
inline constexpr u32 framebuffer_feature_base_above_4g = 1u << 1;

// A zero-filled record in EfiRuntimeServicesData pool, installed under
// `framebuffer_table_guid`; null when either step fails (nothing left).
[[nodiscard]] FramebufferRecord* install_framebuffer_table();

// Removes the table and frees the record; a null record does nothing.
void withdraw_framebuffer_table(FramebufferRecord* record);

// Chooses the GOP among the handles carrying gop_guid (handle_list_size:
// the bytes the caller's LocateHandle probe asked for), applies
// `graphics_request` and fills the record from the mode in effect.
// EFI_SUCCESS even when the request could not be met; otherwise the status
// of the step that failed (EFI_NOT_FOUND: no usable GOP).
[[nodiscard]] EFI_STATUS configure_graphics_output(FramebufferRecord* record,
                                                   const EFI_GUID* gop_guid,
                                                   UINTN handle_list_size);

// Bits per pixel of a format: 32 unless it is PixelBitMask, whose bits span
// from the lowest to the highest bit of the four masks together.
[[nodiscard]] u32 bits_per_pixel_of(u32 pixel_format, u32 red_mask, u32 green_mask,
                                    u32 blue_mask, u32 reserved_mask);

// The lowest set bit of mask and the span up to its highest (0 and 0 for 0).
void mask_to_position_and_width(u32 mask, u8* position, u8* width);

}  // namespace stub
