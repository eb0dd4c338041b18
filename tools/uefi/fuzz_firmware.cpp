#include "tools/uefi/fuzz_firmware.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <set>

#include "uefi/stub_globals.hpp"

namespace fuzz {
using namespace stub;

namespace {

// A piece holds at most 127 units before its NUL (the console writer's
// contract); anything longer means the conversion buffer overflowed.
constexpr size_t max_piece_units = 127;

EFI_SYSTEM_TABLE table;
EFI_BOOT_SERVICES boot;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
std::set<void*> pool;

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE, UINTN size, void** buffer) {
  void* block = malloc(size == 0 ? 1 : size);
  if (!block) return EFI_OUT_OF_RESOURCES;
  pool.insert(block);
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS free_pool(void* buffer) {
  if (pool.erase(buffer) == 0) fail("FreePool of a block that is not allocated");
  free(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text) {
  if (self != &con_out) fail("OutputString with a This that is not ConOut");
  size_t units = 0;
  while (text[units] != 0) ++units;
  if (units > max_piece_units) fail("a console piece longer than 127 units");
  if (units == 0) fail("an empty console piece");
  return EFI_SUCCESS;
}

}  // namespace

void reset_firmware() {
  for (void* block : pool) free(block);
  pool.clear();
  boot = {};
  boot.AllocatePool = allocate_pool;
  boot.FreePool = free_pool;
  con_out = {};
  con_out.OutputString = output_string;
  table = {};
  table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  table.BootServices = &boot;
  table.ConOut = &con_out;

  load_image_globals();
  system_table = &table;
}

size_t live_pool_blocks() { return pool.size(); }

void fail(const char* what) {
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

}  // namespace fuzz
