// The stub's initialised globals, all in one place for their definition:
// they live in the image's writable data right behind the offset table, in
// the order of stub_globals.cpp and with the values it gives, and the stub
// reaches them relative to the program counter, before any fix-up. Each is
// declared by the room that owns it; the rooms include that header, never
// this one, which sees every room (as only the main sequence may).
#pragma once
#include "uefi/firmware/system_table.hpp"
#include "uefi/handoff/cpu_snapshot_record.hpp"
#include "uefi/handoff/graphics_output.hpp"
#include "uefi/handoff/runtime_map.hpp"
#include "uefi/options/graphics_request.hpp"
#include "uefi/options/option_flags.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {

#if !defined(TAVIK_IMAGE)
// The globals as the image stores them (test and fuzz builds).
void load_image_globals();
#endif

}  // namespace stub
