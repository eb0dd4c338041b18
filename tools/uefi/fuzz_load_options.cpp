// Fuzz target: random UTF-16 load options (any byte count, no NUL required)
// through the command-line conversion, then the option scan of its result.
// The options lie in a buffer of exactly their size, so AddressSanitizer
// catches a read past them; the line must always be NUL-terminated, at most
// 1023 bytes long and fill exactly the size reported.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tools/uefi/fuzz_firmware.hpp"
#include "uefi/options/boot_options.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset_firmware();
  void* options = size == 0 ? nullptr : malloc(size);
  if (options) memcpy(options, data, size);
  EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
  loaded_image.LoadOptions = options;
  loaded_image.LoadOptionsSize = static_cast<u32>(size);

  s32 line_size = -1;
  char* line = stub::load_options_to_utf8(&loaded_image, &line_size);
  if (!line) fuzz::fail("conversion failed with pool to spare");
  if (line_size < 1 || line_size > static_cast<s32>(stub::command_line_max + 1))
    fuzz::fail("line size outside 1..1024");
  size_t length = strnlen(line, static_cast<size_t>(line_size));
  if (length == static_cast<size_t>(line_size)) fuzz::fail("line not NUL-terminated in its buffer");
  if (length > stub::command_line_max) fuzz::fail("line longer than 1023 bytes");

  if (stub::apply_command_line_options(line) != EFI_SUCCESS) fuzz::fail("option scan failed");
  if (fuzz::live_pool_blocks() != 1) fuzz::fail("the option scan leaked its copy");
  system_table->BootServices->FreePool(line);
  free(options);
  return 0;
}
