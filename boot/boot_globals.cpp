// The image's zero data and its offset table.
//
// The zero data lies past the end of the file and is cleared by the boot
// entry; its order (heap_end, heap_start, unpack_target, machine_id,
// crc32_lut, heap_live, heap_cursor) is part of the image layout, so all of it
// is defined here, in one translation unit built with -fno-toplevel-reorder.
// global_offset_table holds the link-time address of each object; the boot
// entry adds the run-time displacement before anything reads a slot.
//
// Test and host builds link the same file: there the slots simply hold the
// addresses of ordinary globals.
#include "include/global_offset_table.hpp"
#include "include/halt.hpp"

#if defined(TAVIK_IMAGE)
#define ZERO_DATA __attribute__((section(".bss.tavik_zero_data"), used))
#define OFFSET_TABLE __attribute__((section(".data.tavik_offset_table"), used))
#else
#define ZERO_DATA
#define OFFSET_TABLE
#endif

extern "C" {
ZERO_DATA u8* heap_end;
ZERO_DATA u8* heap_start;
ZERO_DATA u8* unpack_target;
ZERO_DATA u32 machine_id;
ZERO_DATA u32 crc32_lut[256];
ZERO_DATA u32 heap_live;
ZERO_DATA u8* heap_cursor;

#if !defined(TAVIK_IMAGE)
// The image gets these from its payload object; elsewhere a test that needs a
// payload points the slots at its own bytes.
const u8 payload_start[1] = {};
const u8 payload_end[1] = {};
#endif

OFFSET_TABLE GlobalOffsetTable global_offset_table = {
    payload_end, &heap_cursor, payload_start, &heap_live, crc32_lut,
    &heap_end,   halt_with_message, &unpack_target, &machine_id, &heap_start,
};
}
