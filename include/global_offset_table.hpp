// The image's ten absolute pointers. Each slot holds the link-time address of
// one object; the boot entry adds the run-time displacement to every slot
// before the decompression runs, and from then on the decoder and the
// decompression driver reach these objects only through the slots.
//
// The slot order is part of the image format and is checked by
// tools/layout_check.py.
#pragma once
#include "include/types.hpp"

struct GlobalOffsetTable {
  const u8* payload_end;                          // 0: end of stream + size word
  u8** heap_cursor;                               // 1
  const u8* payload_start;                        // 2: first byte of the .xz stream
  u32* heap_live;                                 // 3
  u32* crc32_lut;                                 // 4: 256 words
  u8** heap_end;                                  // 5
  void (*halt_with_message)(const char*);         // 6: never returns
  u8** unpack_target;                             // 7
  u32* machine_id;                                // 8
  u8** heap_start;                                // 9
};
static_assert(sizeof(void*) != 4 || sizeof(GlobalOffsetTable) == 40);
static_assert(sizeof(void*) != 4 || offsetof(GlobalOffsetTable, halt_with_message) == 24);
static_assert(sizeof(void*) != 4 || offsetof(GlobalOffsetTable, heap_start) == 36);

inline constexpr u32 global_offset_table_slots = 10;

// Hidden, so that code reaches the table itself relative to the program
// counter and never through a slot of the linker's GOT.
extern "C" __attribute__((visibility("hidden"))) GlobalOffsetTable global_offset_table;

// The zero data, in image order. Defined in boot/boot_globals.cpp.
extern "C" {
extern u8* heap_end;
extern u8* heap_start;
extern u8* unpack_target;
extern u32 machine_id;
extern u32 crc32_lut[256];
extern u32 heap_live;
extern u8* heap_cursor;
// Payload bounds: symbols of the payload object in the image; test builds
// provide their own.
extern const u8 payload_start[];
extern const u8 payload_end[];
}
